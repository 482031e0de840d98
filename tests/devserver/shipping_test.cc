#include "devserver/shipping.h"

#include <gtest/gtest.h>

namespace ozmo::devserver {
namespace {

TEST(ShippingBook, CountsLinesAndRepeatsPerDidAndHandler) {
  ShippingBook book;
  book.Add("dev-a", "sarLog", {"10:00:01 cpu 1", "10:00:02 cpu 2"});
  book.Add("dev-a", "sarLog", {"10:00:02 cpu 2", "10:00:03 cpu 3", "10:00:03 cpu 3"});
  book.Add("dev-a", "processLog", {"10:00:01 cpu 1"});
  book.Add("dev-b", "sarLog", {"10:00:01 cpu 1"});
  book.Add("dev-b", "sarLog", {});

  ShippingCounts a = book.Counts("dev-a", "sarLog");
  EXPECT_EQ(a.pushes, 2u);
  EXPECT_EQ(a.received, 5u);
  EXPECT_EQ(a.duplicates, 2u) << "a repeat from an earlier push and one within a push";
  EXPECT_EQ(a.last, "10:00:03 cpu 3");
  // The same text under another handler or did is no repeat.
  EXPECT_EQ(book.Counts("dev-a", "processLog").duplicates, 0u);
  EXPECT_EQ(book.Counts("dev-b", "sarLog").duplicates, 0u);
  EXPECT_EQ(book.Counts("dev-b", "sarLog").pushes, 1u) << "an empty push is not counted";
  EXPECT_EQ(book.Counts("dev-c", "sarLog").received, 0u);

  const nlohmann::json all = book.Json();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (nlohmann::json{{"did", "dev-a"},
                                    {"handler", "processLog"},
                                    {"pushes", 1},
                                    {"received", 1},
                                    {"duplicates", 0},
                                    {"last", "10:00:01 cpu 1"}}));
  EXPECT_EQ(all[1]["handler"], "sarLog");
  EXPECT_EQ(all[2]["did"], "dev-b");
}

}  // namespace
}  // namespace ozmo::devserver
