// The Redis command table: accepted argument counts, subcommands and key
// positions of each known command, for digesters of Redis traffic. Built
// once on first use and read-only afterwards, so it is safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::query::redis {

inline constexpr uint32_t kNoMaxArgs = std::numeric_limits<uint32_t>::max();

struct Command {
  // Accepted subcommand names, each mapped to 1; absent for plain commands.
  std::optional<std::map<std::string, int>> subCmd;
  // Number of arguments after the command name; kNoMaxArgs: no upper bound.
  uint32_t minArgs = 0;
  uint32_t maxArgs = 0;
  // Positions of the arguments that name keys (0 is the first argument after
  // the command name, -1 the last one); what a digest may keep of them.
  std::vector<int> digest;
};

// Lower-case command name to its record.
const std::map<std::string, Command>& Commands();

// Replaces every occurrence of each "from" by its "to", left to right.
class Replacer {
 public:
  explicit Replacer(std::vector<std::pair<std::string, std::string>> pairs);
  std::string Replace(std::string_view text) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Maps each upper-case ASCII letter to its lower-case letter (26 pairs).
const Replacer& LowerCaser();

}  // namespace agent::query::redis
