// A console reporter that also keeps the items per second of every
// benchmark run, so that a benchmark can print its figures against a
// baseline measured in the same run once the table is done.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace agent::bench {

class ItemsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }

  // Items per second by benchmark name.
  const std::map<std::string, double>& Rates() const { return rates_; }
  // Nanoseconds per item; 0 when the benchmark did not run or counted none.
  double NsPerItem(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() || it->second <= 0 ? 0.0 : 1e9 / it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace agent::bench
