/*
 * Checks the file cache through its interface: replacing, typed reads and clearing on one thread,
 * then the same calls from four threads at once.
 */
#include "tools/cache/filecache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ozmo::tools::cache {
namespace {

TEST(FileCacheTest, StoreReplaceGetAndClear) {
  auto cache = NewFileCache();
  EXPECT_FALSE(cache->Get("a"));
  cache->Cache("a", std::make_shared<const std::string>("one"));
  cache->Cache("a", std::make_shared<const std::string>("two"));
  cache->Cache("b", 7);
  ASSERT_NE(GetAs<std::string>(*cache, "a"), nullptr);
  EXPECT_EQ(*GetAs<std::string>(*cache, "a"), "two");
  EXPECT_EQ(GetAs<std::string>(*cache, "b"), nullptr);  // Holds another type.
  // This value was stored as a plain int, and any_cast throws unless the type matches exactly.
  EXPECT_EQ(std::any_cast<int>(*cache->Get("b")), 7);
  cache->ClearAll();
  EXPECT_FALSE(cache->Get("a"));
  EXPECT_FALSE(cache->Get("b"));
}

TEST(FileCacheTest, ConcurrentUse) {
  auto cache = NewFileCache();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string(i % 50);
        cache->Cache(key, std::make_shared<const int>(t));
        // Another thread may have just cleared the cache, so finding nothing is allowed here.
        if (auto v = GetAs<int>(*cache, key)) {
          EXPECT_GE(*v, 0);
        }
        // Runs at 0, 500, 1000 and 1500, so clears mix with the other threads' reads and writes.
        if (i % 500 == 0) cache->ClearAll();
      }
    });
  }
  // Destroying the jthreads joins them, so the last check runs alone.
  threads.clear();
  cache->Cache("x", 1);
  EXPECT_TRUE(cache->Get("x"));
}

}  // namespace
}  // namespace ozmo::tools::cache
