#include "tools/limitedlist.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "tools/log.h"

namespace ozmo::tools {
namespace {

using testsupport::LogCapture;

// Puts 1 to count in rising order, so a larger value is a newer one. The cap must be at least 1,
// since the result is dereferenced even when the check above it has failed.
std::shared_ptr<LimitedSortList<int>> filled(int cap, int count) {
  auto list = NewLimitedSortList<int>(cap);
  EXPECT_TRUE(list);
  for (int i = 1; i <= count; ++i) (*list)->Put(i);
  return *list;
}

TEST(LimitedSortList, KeepsTheNewestCapValuesInOrder) {
  // The values 1 to 4 fall out as 37 to 40 arrive, which leaves 5 to 40.
  auto list = filled(36, 40);
  EXPECT_EQ(list->Size(), 36u);

  std::vector<int> reverse, forward;
  list->ForeachReverse(
      [&](const int& v) -> Result<void> {
        reverse.push_back(v);
        return {};
      },
      false);
  list->Foreach(
      [&](const int& v) -> Result<void> {
        forward.push_back(v);
        return {};
      },
      false);
  ASSERT_EQ(reverse.size(), 36u);
  EXPECT_EQ(reverse.front(), 40);
  EXPECT_EQ(reverse.back(), 5);
  for (size_t i = 1; i < reverse.size(); ++i) EXPECT_EQ(reverse[i], reverse[i - 1] - 1);
  EXPECT_EQ(std::vector<int>(reverse.rbegin(), reverse.rend()), forward);
}

TEST(LimitedSortList, RefusesCapBelowOne) {
  for (int cap : {0, -1}) {
    auto list = NewLimitedSortList<int>(cap);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.ErrorText(), "cap less or equal than 0");
  }
  auto one = filled(1, 3);
  EXPECT_EQ(one->Size(), 1u);
}

TEST(LimitedSortList, ErrorsAreLoggedUnlessAStopAndMayEndTheWalk) {
  auto list = filled(36, 5);
  struct Case {
    ErrorKind kind;
    std::string error;
    bool stop_on_error;
    size_t visited, logged;
  };
  const Case cases[] = {
      {ErrorKind::kStop, "nolog", true, 1, 0},
      {ErrorKind::kStop, "done", false, 5, 0},
      // The kind decides, not the text.
      {ErrorKind::kOther, "reason: nolog here", false, 5, 5},
      {ErrorKind::kOther, "boom", true, 1, 1},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    size_t visited = 0;
    list->ForeachReverse(
        [&](const int&) -> Result<void> {
          ++visited;
          return Fail(c.kind, c.error);
        },
        c.stop_on_error);
    EXPECT_EQ(visited, c.visited) << c.error << " stop=" << c.stop_on_error;
    EXPECT_EQ(capture.Count("handle wrong: " + c.error), c.logged) << capture.Text();
    EXPECT_EQ(capture.Count("level=warning"), c.logged) << capture.Text();
  }
}

TEST(LimitedSortList, CallbackMayPutIntoTheSameList) {
  auto list = filled(4, 4);
  std::vector<int> seen;
  list->ForeachReverse(
      [&](const int& v) -> Result<void> {
        seen.push_back(v);
        list->Put(100 + v);  // would deadlock if the lock were held
        return {};
      },
      false);
  EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 1}));  // values put meanwhile are not visited
  std::vector<int> now;
  list->Foreach(
      [&](const int& v) -> Result<void> {
        now.push_back(v);
        return {};
      },
      false);
  // Four puts into a list of four push out all the old values; 104 went in first, so it is now the
  // oldest.
  EXPECT_EQ(now, (std::vector<int>{104, 103, 102, 101}));
}

TEST(LimitedSortList, ConcurrentPutsAndWalks) {
  auto list = filled(36, 0);
  {
    // The jthreads join when this vector goes out of scope, so the final size check runs after the
    // last put.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&list, t] {
        for (int i = 0; i < 1000; ++i) list->Put(t * 1000 + i);
      });
    }
    threads.emplace_back([&list] {
      for (int i = 0; i < 200; ++i) {
        size_t n = 0;
        list->Foreach(
            [&](const int&) -> Result<void> {
              ++n;
              return {};
            },
            false);
        EXPECT_LE(n, 36u);
      }
    });
  }
  EXPECT_EQ(list->Size(), 36u);
}

}  // namespace
}  // namespace ozmo::tools
