#include "net/lazy_libs.h"

#include <dlfcn.h>

#include <string>

namespace agent::net {
namespace {

// One library being opened: resolves names, remembering the first missing.
class Opener {
 public:
  explicit Opener(const char* soname)
      // Never closed: what the library hands out lives until the process ends.
      : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error_ =
          std::string("cannot load ") + soname + ": " + (why != nullptr ? why : "unknown error");
    }
  }

  template <typename Fn>
  void Resolve(const char* name, Fn* out) {
    *out = nullptr;
    if (handle_ == nullptr) return;
    void* sym = dlsym(handle_, name);
    if (sym == nullptr && error_.empty()) error_ = std::string(soname_) + " has no " + name;
    *out = reinterpret_cast<Fn>(sym);
  }

  absl::Status status() const {
    return error_.empty() ? absl::OkStatus() : absl::UnavailableError(error_);
  }

 private:
  const char* soname_;
  void* handle_;
  std::string error_;
};

// A load's result, kept for the process like the library itself.
template <typename Lib>
absl::StatusOr<const Lib*> Kept(const absl::StatusOr<Lib>& loaded) {
  if (!loaded.ok()) return loaded.status();
  return &*loaded;
}

}  // namespace

namespace curl {

absl::StatusOr<Lib> Open(const char* soname) {
  Opener o(soname);
  Lib lib{};
  o.Resolve("curl_global_init", &lib.global_init);
  o.Resolve("curl_easy_init", &lib.easy_init);
  o.Resolve("curl_easy_cleanup", &lib.easy_cleanup);
  o.Resolve("curl_easy_reset", &lib.easy_reset);
  o.Resolve("curl_easy_setopt", &lib.easy_setopt);
  o.Resolve("curl_easy_getinfo", &lib.easy_getinfo);
  o.Resolve("curl_easy_perform", &lib.easy_perform);
  o.Resolve("curl_easy_strerror", &lib.easy_strerror);
  o.Resolve("curl_slist_append", &lib.slist_append);
  o.Resolve("curl_slist_free_all", &lib.slist_free_all);
  o.Resolve("curl_version_info", &lib.version_info);
  if (absl::Status s = o.status(); !s.ok()) return s;
  return lib;
}

absl::StatusOr<const Lib*> Load() {
  // Made once (a function-local static); never destroyed.
  static const auto* loaded = new absl::StatusOr<Lib>([]() -> absl::StatusOr<Lib> {
    absl::StatusOr<Lib> lib = Open(AGENT_CURL_SONAME);
    if (!lib.ok()) return lib;
    // Also sets OpenSSL up (it loads OpenSSL's configuration).
    if (CURLcode rc = lib->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return absl::UnavailableError(std::string("curl_global_init failed: ") +
                                    lib->easy_strerror(rc));
    }
    return lib;
  }());
  return Kept(*loaded);
}

}  // namespace curl

namespace crypto {

absl::StatusOr<const Lib*> Load() {
  static const auto* loaded = new absl::StatusOr<Lib>([]() -> absl::StatusOr<Lib> {
    Opener o(AGENT_CRYPTO_SONAME);
    Lib lib{};
    o.Resolve("OpenSSL_version", &lib.version);
    o.Resolve("BIO_new_mem_buf", &lib.bio_new_mem_buf);
    o.Resolve("BIO_free", &lib.bio_free);
    o.Resolve("PEM_read_bio_X509", &lib.pem_read_bio_x509);
    o.Resolve("X509_free", &lib.x509_free);
    o.Resolve("ERR_clear_error", &lib.err_clear_error);
    if (absl::Status s = o.status(); !s.ok()) return s;
    return lib;
  }());
  return Kept(*loaded);
}

}  // namespace crypto

}  // namespace agent::net
