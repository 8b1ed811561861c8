// Decoding of a configuration file: one JSON object mapping option names to
// values, each value turned into the text an option is set from. Files come
// from operators and configuration-management tools, so the decoder is
// bounded: a file larger than kMaxConfigFileBytes or nested deeper than
// kMaxConfigDepth is refused with its name and the position of the fault.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::config {

// A real configuration holds a few hundred bytes of option settings; a
// megabyte leaves room for long pattern lists while keeping a file that is
// a device or a log by mistake from being read for ever.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;
// Option values are texts, numbers, booleans or at most a list inside the
// top-level object; 16 levels leave room for anything a tool might write
// while no file can drive the decoder deep into the stack.
inline constexpr int kMaxConfigDepth = 16;

using ConfigSettings = std::vector<std::pair<std::string, std::string>>;

// The members of the file's object in name order, each value in its
// default print form (texts as they are, booleans as true/false, numbers in
// the shortest decimal or exponent form, so one million becomes "1e+06").
// `path` names the file in errors ("config file PATH: ...").
absl::StatusOr<ConfigSettings> DecodeConfigFile(std::string_view path, std::string_view text);

}  // namespace agent::config
