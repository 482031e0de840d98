/*
 * Checks the three-entry bucket table and the remembered selection: SelectConstant returns an
 * entry, and GetConstant then gives the same bucket.
 */
#include "tools/constant.h"

#include <gtest/gtest.h>

#include <string>

namespace ozmo::tools {
namespace {

TEST(Constants, TableAndSelection) {
  const auto& table = Repositories();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("pre").Bucket, "kelvo");
  EXPECT_EQ(table.at("prod").Bucket, "kelvoobz");
  EXPECT_EQ(table.at("test").Bucket, "kelvo");

  EXPECT_EQ(GetConstant().Bucket, "kelvoobz");  // before any selection

  struct Case {
    std::string environment, bucket;
  };
  // Unknown, empty and wrongly cased names give the same bucket as prod.
  const Case cases[] = {{"dev", "kelvoobz"}, {"", "kelvoobz"},     {"PRE", "kelvoobz"},
                        {"test", "kelvo"},   {"prod", "kelvoobz"}, {"pre", "kelvo"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SelectConstant(c.environment).Bucket, c.bucket) << c.environment;
    EXPECT_EQ(GetConstant().Bucket, c.bucket) << c.environment;
  }
  // Leaves the starting bucket selected for later tests.
  SelectConstant("prod");
}

}  // namespace
}  // namespace ozmo::tools
