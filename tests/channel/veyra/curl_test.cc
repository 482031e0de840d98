/*
 * Checks that libcurl is opened by name at run time, that each way of failing has its own message,
 * and that repeated loads give the same function table.
 */
#include "channel/veyra/curl.h"

#include <gtest/gtest.h>

namespace ozmo::channel::veyra {
namespace {

TEST(OpenCurl, MissingLibraryOrFunctionIsAClearError) {
  struct Case {
    const char* library;
    const char* error;
  };
  // libc.so.6 does load but has no curl functions, so it reaches the symbol look-up.
  const Case cases[] = {
      {"libcurl-absent.so.4", "download: cannot load libcurl-absent.so.4: "},
      {"libc.so.6", "download: cannot load libc.so.6: no curl_global_init"},
  };
  for (const auto& tc : cases) {
    auto got = OpenCurl(tc.library);
    ASSERT_FALSE(got) << tc.library;
    EXPECT_EQ(got.error().text().rfind(tc.error, 0), 0u) << got.error().text();
  }
}

TEST(LoadCurl, ResolvesEveryFunctionOnce) {
  auto first = LoadCurl();
  ASSERT_TRUE(first) << first.error().text();
  auto second = LoadCurl();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_STREQ((*first)->easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace ozmo::channel::veyra
