// libcurl loaded on first use: a library that cannot be used is refused with
// an error naming it and what is wrong; the real one loads once.
#include "net/curl_lib.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/http.h"

namespace agent::net::curl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CurlLibTest, UnusableLibrariesAreRefusedByName) {
  struct Case {
    const char* soname;
    const char* want;  // in the error
  } cases[] = {
      {"libcurl-not-installed-here.so.4", "cannot load libcurl-not-installed-here.so.4"},
      // A library that loads but is not libcurl.
      {"libz.so.1", "libz.so.1 has no curl_global_init"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Lib> lib = Open(c.soname);
    ASSERT_FALSE(lib.ok()) << c.soname;
    EXPECT_EQ(lib.status().code(), absl::StatusCode::kUnavailable) << c.soname;
    EXPECT_THAT(lib.status().message(), HasSubstr(c.want));
  }
}

TEST(CurlLibTest, TheBuildsLibraryLoadsOnce) {
  absl::StatusOr<const Lib*> a = Load();
  ASSERT_TRUE(a.ok()) << a.status();
  absl::StatusOr<const Lib*> b = Load();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  CURL* h = (*a)->easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Setopt(**a, h, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  (*a)->easy_cleanup(h);
  EXPECT_THAT(CurlVersion(), StartsWith("libcurl "));
}

}  // namespace
}  // namespace agent::net::curl
