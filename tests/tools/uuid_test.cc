/*
 * Generates a thousand ids and checks their layout, version digit, variant digit and uniqueness.
 */
#include "tools/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ozmo::tools {
namespace {

TEST(GetUUID, CanonicalVersion4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = GetUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant fixes the top two bits of this digit at 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace ozmo::tools
