/*
 * Checks a set of unique values that can list its members, with strings and with ints. Key lists
 * are compared without regard to order, since no test relies on one.
 */
#include "tools/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ozmo::tools {
namespace {

using ::testing::UnorderedElementsAre;

TEST(Set, AddRemoveContainsClear) {
  Set<std::string> s;
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_FALSE(s.Contains("a"));
  EXPECT_TRUE(s.Keys().empty());

  s.Add("/var/log/a.log");
  s.Add("/var/log/b.log");
  // Adding a value twice leaves one entry, hence a length of 2 after three calls.
  s.Add("/var/log/a.log");
  EXPECT_EQ(s.Length(), 2u);
  EXPECT_TRUE(s.Contains("/var/log/a.log"));
  EXPECT_THAT(s.StringKeys(), UnorderedElementsAre("/var/log/a.log", "/var/log/b.log"));

  s.Remove("/var/log/a.log");
  // Removing an absent value does nothing.
  s.Remove("never there");
  EXPECT_FALSE(s.Contains("/var/log/a.log"));
  EXPECT_THAT(s.Keys(), UnorderedElementsAre("/var/log/b.log"));

  s.Clear();
  EXPECT_EQ(s.Length(), 0u);
  s.Add("again");
  EXPECT_EQ(s.Length(), 1u);
}

TEST(Set, OtherComparableTypes) {
  Set<int> s;
  s.Add(3);
  s.Add(1);
  s.Add(3);
  EXPECT_THAT(s.Keys(), UnorderedElementsAre(1, 3));
}

}  // namespace
}  // namespace ozmo::tools
