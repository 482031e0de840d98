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
                                    {"unanswered", 0},
                                    {"last", "10:00:01 cpu 1"}}));
  EXPECT_EQ(all[1]["handler"], "sarLog");
  EXPECT_EQ(all[2]["did"], "dev-b");
}

// Many lines, past every growth of the table of seen texts: each repeat is found, no distinct line is one.
TEST(ShippingBook, RepeatsAmongManyLines) {
  ShippingBook book;
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back(std::to_string(1700000000 + i) + "|cpu|user=1.5");
  book.Add("dev-a", "sarLog", lines);
  lines.resize(5000);  // The first 5000 again, as after a restart.
  lines.push_back("");
  lines.push_back("");
  book.Add("dev-a", "sarLog", lines);
  const ShippingCounts c = book.Counts("dev-a", "sarLog");
  EXPECT_EQ(c.received, 25002u);
  EXPECT_EQ(c.duplicates, 5001u);
}

}  // namespace
}  // namespace ozmo::devserver
