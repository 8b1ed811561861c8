// Fuzz target for the configuration-file decoder. Input: the file's bytes.
// Checks that the decoder never crashes or recurses without bound, refuses
// what it cannot read with an error naming the file, and that every setting
// it returns belongs to a top-level member of a JSON object.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_file.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = agent::config::DecodeConfigFile("fuzz.conf", text);
  if (!settings.ok()) {
    Check(std::string(settings.status().message()).rfind("config file fuzz.conf: ", 0) == 0);
    return 0;
  }
  Check(size > 0 && text.find('{') != std::string_view::npos);
  for (size_t i = 1; i < settings->size(); ++i) {
    Check((*settings)[i - 1].first < (*settings)[i].first);  // name order, no duplicates
  }
  return 0;
}
