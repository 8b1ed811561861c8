// What the build embeds about itself, for --build-version: the commit the
// sources came from ("unknown" for a build outside a git checkout, with
// "-modified" when the checkout had uncommitted changes) and the UTC day of
// the build (YYYY-MM-DD). Generated at build time; constant afterwards.
#pragma once

#include <string_view>

namespace agent::app {

std::string_view BuildCommit();
std::string_view BuildDate();

}  // namespace agent::app
