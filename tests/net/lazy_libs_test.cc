// libcurl and libcrypto loaded on first use: a library that cannot be used
// is refused with an error naming it and what is wrong; the real ones load
// once and answer.
#include "net/lazy_libs.h"

#include <openssl/crypto.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/http.h"

namespace agent::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(LazyLibsTest, UnusableLibrariesAreRefusedByName) {
  struct Case {
    const char* soname;
    const char* want;  // in the error
  } cases[] = {
      {"libcurl-not-installed-here.so.4", "cannot load libcurl-not-installed-here.so.4"},
      // A library that loads but is not libcurl.
      {"libz.so.1", "libz.so.1 has no curl_global_init"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<curl::Lib> lib = curl::Open(c.soname);
    ASSERT_FALSE(lib.ok()) << c.soname;
    EXPECT_EQ(lib.status().code(), absl::StatusCode::kUnavailable) << c.soname;
    EXPECT_THAT(lib.status().message(), HasSubstr(c.want));
  }
}

TEST(LazyLibsTest, TheBuildsLibrariesLoadOnce) {
  absl::StatusOr<const curl::Lib*> a = curl::Load();
  ASSERT_TRUE(a.ok()) << a.status();
  absl::StatusOr<const curl::Lib*> b = curl::Load();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  CURL* h = (*a)->easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(curl::Setopt(**a, h, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  (*a)->easy_cleanup(h);
  EXPECT_THAT(CurlVersion(), StartsWith("libcurl "));

  absl::StatusOr<const crypto::Lib*> c = crypto::Load();
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(*c, *crypto::Load());
  // The library the build's headers describe.
  EXPECT_EQ(OpenSslVersion(), OPENSSL_VERSION_TEXT);
}

}  // namespace
}  // namespace agent::net
