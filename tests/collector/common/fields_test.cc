/*
 * Checks how host text is made fit for a record: an "@" that would begin a separator becomes "?",
 * and line ends become blanks.
 */
#include "collector/common/fields.h"

#include <gtest/gtest.h>

namespace ozmo::collector::common {
namespace {

TEST(AppendItemText, NoTextFormsASeparator) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/usr/bin/app -d ", "/usr/bin/app -d "},
      {"mail user@example.com", "mail user@example.com"},  // an "@" before anything else stays
      {"a@#b@$c@!d@^e@*f", "a?#b?$c?!d?^e?*f"},
      {"x@!1@$0@$0@$root@$S@$99.00@$99.00@$/sbin/init @$init",
       "x?!1?$0?$0?$root?$S?$99.00?$99.00?$/sbin/init ?$init"},
      {"@@$", "@?$"},
      {"ends in @", "ends in @"},
      {"a\nb\r", "a b "},
  };
  for (const auto& c : cases) {
    // The separator already in the output must survive; only appended text is altered.
    std::string out = "1@#";
    AppendItemText(out, c.in);
    EXPECT_EQ(out, "1@#" + c.want) << c.in;
  }
}

TEST(AppendSarName, NoTextFormsASeparator) {
  // Here each reserved character is replaced by itself, not just in pairs.
  std::string out = "partition@";
  AppendSarName(out, "/mnt/a|b$c,d:e=f@g h\n");
  EXPECT_EQ(out, "partition@/mnt/a?b?c?d?e?f@g h ");
}

}  // namespace
}  // namespace ozmo::collector::common
