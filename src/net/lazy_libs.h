// libcurl and libcrypto, loaded when the agent first needs them rather than
// by the dynamic loader at every start: libcurl and the ~28 shared objects
// it pulls in (TLS, Kerberos, LDAP, SSH, IDN, compression) cost about 2 ms of
// CPU to map and relocate, libcrypto alone 0.7 ms, and a capture-file run or
// a dry run uses neither. Only net/http.cc and config/ssm.cc include this
// header. Thread-safe: each library is loaded (and curl_global_init run)
// once, by the first caller; the entry points are then read-only.
#pragma once

#include <curl/curl.h>

#include <string>
#include <type_traits>

#include "absl/status/statusor.h"

// libcrypto's types, declared as its headers do.
struct bio_st;
struct x509_st;

namespace agent::net {

namespace curl {

// The libcurl entry points the agent calls.
struct Lib {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_version_info_data* (*version_info)(CURLversion);
};

// Loads libcurl (the soname the build linked against) and runs
// curl_global_init, once; later calls return the same result. The error
// names the library and says why it could not be loaded.
absl::StatusOr<const Lib*> Load();

// Opens the library by soname and resolves every entry point, without the
// global init; for Load, and for tests of a library that is missing.
absl::StatusOr<Lib> Open(const char* soname);

// curl_easy_setopt with the option's argument checked for one of the three
// kinds libcurl reads (long, curl_off_t, a pointer). REQUIRES: h came from
// the loaded library.
template <typename T>
CURLcode Setopt(const Lib& lib, CURL* h, CURLoption option, T value) {
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T> ||
                    std::is_null_pointer_v<T>,
                "a curl option takes a long, a curl_off_t or a pointer");
  return lib.easy_setopt(h, option, value);
}

}  // namespace curl

namespace crypto {

// The libcrypto entry points the agent calls itself (libcurl brings its own).
struct Lib {
  const char* (*version)(int type);  // OpenSSL_version
  bio_st* (*bio_new_mem_buf)(const void* buf, int len);
  int (*bio_free)(bio_st*);
  x509_st* (*pem_read_bio_x509)(bio_st*, x509_st**, int (*cb)(char*, int, int, void*), void*);
  void (*x509_free)(x509_st*);
  void (*err_clear_error)();
};

// Loads libcrypto (the soname the build linked against), once.
absl::StatusOr<const Lib*> Load();

}  // namespace crypto

}  // namespace agent::net
