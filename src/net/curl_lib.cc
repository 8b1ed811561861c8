/*
 * Loads the curl library at run time and gathers the functions the program uses in one table of
 * pointers. Open loads a library by name and fills the table; Load does this once per process,
 * runs curl's global setup and hands the same table to each caller. Calls through the table must
 * wait until Load has succeeded.
 */
#include "net/curl_lib.h"

#include <dlfcn.h>

#include <mutex>

namespace agent::net::curl {
namespace {

template <typename Fn>
void Resolve(void* handle, const char* name, Fn* out, std::string* missing) {
  void* sym = dlsym(handle, name);
  // Only the first missing name is kept for the error text; the lookups after it still run.
  if (sym == nullptr && missing->empty()) *missing = name;
  *out = reinterpret_cast<Fn>(sym);
}

}  // namespace

absl::StatusOr<Lib> Open(const char* soname) {
  // Never closed: handles of the library live until the process ends.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  // The loader's message is copied into the status at once, since a later dl call may replace it.
  if (handle == nullptr) {
    const char* why = dlerror();
    return absl::UnavailableError(std::string("cannot load ") + soname + ": " +
                                  (why != nullptr ? why : "unknown error"));
  }
  Lib lib{};
  std::string missing;
  Resolve(handle, "curl_global_init", &lib.global_init, &missing);
  Resolve(handle, "curl_easy_init", &lib.easy_init, &missing);
  Resolve(handle, "curl_easy_cleanup", &lib.easy_cleanup, &missing);
  Resolve(handle, "curl_easy_reset", &lib.easy_reset, &missing);
  Resolve(handle, "curl_easy_setopt", &lib.easy_setopt, &missing);
  Resolve(handle, "curl_easy_getinfo", &lib.easy_getinfo, &missing);
  Resolve(handle, "curl_easy_perform", &lib.easy_perform, &missing);
  Resolve(handle, "curl_easy_strerror", &lib.easy_strerror, &missing);
  Resolve(handle, "curl_slist_append", &lib.slist_append, &missing);
  Resolve(handle, "curl_slist_free_all", &lib.slist_free_all, &missing);
  Resolve(handle, "curl_version_info", &lib.version_info, &missing);
  // The table is all or nothing: one missing function fails the whole load, so a returned table
  // has no null entries.
  if (!missing.empty()) return absl::UnavailableError(std::string(soname) + " has no " + missing);
  return lib;
}

// A failure is remembered as well: later calls return the same status without trying again.
// Concurrent first callers wait for the one that does the work.
absl::StatusOr<const Lib*> Load() {
  static std::once_flag once;
  static absl::StatusOr<Lib>* loaded = nullptr;  // lives for the process, like the library
  std::call_once(once, [] {
    loaded = new absl::StatusOr<Lib>(Open(AGENT_CURL_SONAME));
    if (!loaded->ok()) return;
    // Also sets OpenSSL up (it loads OpenSSL's configuration).
    if (CURLcode rc = (*loaded)->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      // The text is fetched while *loaded still holds the table, because the assignment below
      // replaces the table with the error.
      std::string why = (*loaded)->easy_strerror(rc);
      *loaded = absl::UnavailableError("curl_global_init failed: " + why);
    }
  });
  if (!loaded->ok()) return loaded->status();
  // The pointer stays valid for all callers, as the table is neither moved nor freed after the
  // setup.
  return &**loaded;
}

}  // namespace agent::net::curl
