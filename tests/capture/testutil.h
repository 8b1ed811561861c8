// Helpers shared by the capture tests: fixture paths, expectation files and
// a scratch directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace agent::capture::testing_util {

inline std::string FixtureDir() {
  return std::string(AGENT_SOURCE_DIR) + "/tests/capture/testdata";
}
inline std::string Fixture(const std::string& name) { return FixtureDir() + "/" + name + ".pcap"; }

// Decode status names of a fixture's frames, in order.
inline std::vector<std::string> Expectations(const std::string& name) {
  std::ifstream in(FixtureDir() + "/" + name + ".expect");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fresh directory removed when the object dies.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "capture_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace agent::capture::testing_util
