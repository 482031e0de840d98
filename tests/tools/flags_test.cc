#include "tools/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ozmo::tools {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The negative end lies one further from zero than the positive end, so both limits get cases of
// their own.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

TEST(ParseDurationTest, AcceptsUnitsFractionsAndSigns) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"100ms", 100ms},
      {"2ns", 2ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // Micro sign.
      {"1\u03bcs", 1us},  // Greek mu.
      {".5s", 500ms},
      {"1.s", 1s},
      {"-2ms", -2ms},
      {"+3m", 3min},
      {"1h2m3.004s", 1h + 2min + 3004ms},
      {"1.0000000001s", 1s},  // Beyond nanosecond precision.
      {"1.5ns", 1ns},
      {"9223372036854775807ns", nanoseconds(kMax64)},
      {"-9223372036854775808ns", nanoseconds(kMin64)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    // Digits finer than a nanosecond are dropped, not rounded: 1.5ns counts as 1, and
    // 1.0000000001s as exactly 1000000000.
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDurationTest, RejectsMalformedAndOverflowing) {
  // A number other than zero needs a unit. 2562048h is too large because it comes to
  // 9223372800000000000 ns, above the 64-bit maximum of 9223372036854775807.
  for (const char* in :
       {"", "-", "+", "5", "1.5", "s", ".s", "5x", "1 s", "1s ", "5S", "1m30", "--1s", "0x", "1.2.3s",
        "9223372036854775808ns", "2562048h", "-9223372036854775809ns", "99999999999999999999s"}) {
    auto got = ParseDuration(in);
    ASSERT_FALSE(got.has_value()) << in << " gave " << got->count();
    // Overflow gives the same text as bad syntax here, unlike ParseInt, which has a separate range
    // error.
    EXPECT_EQ(got.error().text(), kErrParse) << in;
  }
}

TEST(FormatDurationTest, UsesTheShortestForm) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  // Below a second one unit is chosen with a fraction if needed. From a minute up, the smaller
  // units stay even when zero, so an hour reads "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {100ms, "100ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-5s, "-5s"},
      {-1ns, "-1ns"},
      {nanoseconds(kMax64), "2562047h47m16.854775807s"},
      {nanoseconds(kMin64), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
    // Formatted text must parse back to the same count, including the minimum, whose magnitude
    // does not fit in a signed 64-bit value.
    auto back = ParseDuration(FormatDuration(c.in));
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.in.count()) << c.want;
  }
}

TEST(ParseIntTest, AcceptsBasePrefixesAndUnderscores) {
  struct Case {
    const char* in;
    int bits;
    std::int64_t want;
  };
  // A leading zero selects octal, so "017" is 15. An underscore may stand between digits or
  // straight after a base prefix, as in "0x_1f".
  const Case cases[] = {
      {"0", 32, 0},
      {"10", 32, 10},
      {"-10", 32, -10},
      {"+7", 32, 7},
      {"0x1F", 32, 31},
      {"0X1f", 32, 31},
      {"0o17", 32, 15},
      {"0b101", 32, 5},
      {"017", 32, 15},
      {"-0x10", 32, -16},
      {"1_000_000", 32, 1000000},
      {"0x_1f", 32, 31},
      {"2147483647", 32, 2147483647},
      {"-2147483648", 32, -2147483648LL},
      {"9223372036854775807", 64, kMax64},
      {"-9223372036854775808", 64, kMin64},
  };
  for (const auto& c : cases) {
    // The bit count limits the accepted range, not the type: the value comes back as 64 bits
    // either way.
    auto got = ParseInt(c.in, c.bits);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseIntTest, RejectsMalformedAndOutOfRange) {
  struct Case {
    const char* in;
    int bits;
    const char* want;
  };
  // Malformed text and a well-formed number that does not fit give different errors. With 32 bits,
  // 2147483648 is one past the top and -2147483649 one below the bottom.
  const Case cases[] = {
      {"", 32, kErrParse},
      {"-", 32, kErrParse},
      {"ten", 32, kErrParse},
      {" 1", 32, kErrParse},
      {"1 ", 32, kErrParse},
      {"1.5", 32, kErrParse},
      {"08", 32, kErrParse},  // Leading zero means octal.
      {"0x", 32, kErrParse},
      {"0b2", 32, kErrParse},
      {"_1", 32, kErrParse},
      {"1_", 32, kErrParse},
      {"1__0", 32, kErrParse},
      {"--1", 32, kErrParse},
      {"2147483648", 32, kErrRange},
      {"-2147483649", 32, kErrRange},
      {"9223372036854775808", 64, kErrRange},
      {"-9223372036854775809", 64, kErrRange},
      {"99999999999999999999", 64, kErrRange},
      {"0x1_0000_0000_0000_0000", 64, kErrRange},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, c.bits);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.want) << c.in;
  }
}

TEST(ParseBoolTest, AcceptsTheUsualSpellingsOnly) {
  for (const char* in : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(in), true) << in;
  for (const char* in : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(in), false) << in;
  for (const char* in : {"", "x", "yes", "tRUE", "2", " true"}) {
    auto got = ParseBool(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().text(), kErrParse);
  }
}

// A small set with one flag of each kind.
struct Fixture {
  bool b = false;
  // Starts as the opposite of its registered default, so a registration that failed to store the
  // default would be noticed.
  bool v = false;
  int i = 0;
  std::int64_t i64 = 0;
  std::string s;
  nanoseconds d{0};
  // Holds pointers to the fields above, so a copied Fixture would still parse into the original's
  // fields.
  FlagSet flags{"prog"};

  Fixture() {
    flags.BoolVar(&b, "b", false, "a bool");
    flags.BoolVar(&v, "verbose", true, "talk more");
    flags.IntVar(&i, "i", 0, "an int");
    // The word in backquotes replaces the type name in the usage text, giving "-i64 count".
    flags.Int64Var(&i64, "i64", -3, "a `count` of things");
    // The quote in the default and the line break in the help text exercise the escaping and
    // indentation of Usage.
    flags.StringVar(&s, "s", "a\"b", "a string\nover two lines");
    flags.DurationVar(&d, "d", 1500ms, "a duration");
  }
};

TEST(FlagSetTest, RegistrationStoresDefaults) {
  Fixture f;
  EXPECT_FALSE(f.b);
  EXPECT_TRUE(f.v);
  EXPECT_EQ(f.i64, -3);
  EXPECT_EQ(f.s, "a\"b");
  EXPECT_EQ(f.d, 1500ms);
}

TEST(FlagSetTest, RefusesBadAndDuplicateNames) {
  Fixture f;
  int x = 0;
  // The name is already taken by the fixture. The three names after it are refused for being
  // empty, starting with a dash and containing "=".
  EXPECT_THROW(f.flags.IntVar(&x, "i", 1, "again"), std::invalid_argument);
  EXPECT_THROW(f.flags.IntVar(&x, "", 1, ""), std::invalid_argument);
  EXPECT_THROW(f.flags.IntVar(&x, "-x", 1, ""), std::invalid_argument);
  EXPECT_THROW(f.flags.IntVar(&x, "a=b", 1, ""), std::invalid_argument);
}

TEST(FlagSetTest, UsageListsFlagsSortedWithTypesAndNonZeroDefaults) {
  Fixture f;
  // Defaults that are zero or false are left out, and a string default is quoted. A boolean with a
  // one-letter name keeps its help on the same line after a tab; the others put theirs on the
  // next.
  EXPECT_EQ(f.flags.Usage(),
            "Usage of prog:\n"
            "  -b\ta bool\n"
            "  -d duration\n    \ta duration (default 1.5s)\n"
            "  -i int\n    \tan int\n"
            "  -i64 count\n    \ta count of things (default -3)\n"
            "  -s string\n    \ta string\n    \tover two lines (default \"a\\\"b\")\n"
            "  -verbose\n    \ttalk more (default true)\n");
}

TEST(FlagSetTest, ParseEdgeCases) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // Empty: success.
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-s", "-b"}, "", {}},  // A non-boolean takes the next argument whatever it looks like.
      {{"-s=x=y", "-i", "-0"}, "", {}},
      {{"-b=", "x"}, R"(invalid boolean value "" for -b: parse error)", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"--=x"}, "bad flag syntax: --=x", {}},
      {{"---b"}, "bad flag syntax: ---b", {}},
      {{"-s"}, "flag needs an argument: -s", {}},
      {{"-d", "1m\n"}, R"(invalid value "1m\n" for flag -d: parse error)", {}},
      {{"-i", "1e3"}, R"(invalid value "1e3" for flag -i: parse error)", {}},
      {{"-i64", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -i64: value out of range)",
       {}},
      {{"-h"}, kErrHelp, {}},
      {{"--help"}, kErrHelp, {}},
      {{"-help=1"}, kErrHelp, {}},
      {{"-b", "-", "-i=1"}, "", {"-", "-i=1"}},
      {{"x", "-b"}, "", {"x", "-b"}},
      {{"-b", "--", "--"}, "", {"--"}},
      {{"-b", "--", "x"}, "", {"x"}},
      {{"-b", "-i", "1", "-b=false", "y"}, "", {"y"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.flags.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << where << ": " << r.error().text();
      EXPECT_EQ(f.flags.Args(), c.rest) << where;
    } else {
      ASSERT_FALSE(r.has_value()) << where;
      EXPECT_EQ(r.error().text(), c.error) << where;
      // Only the help flags give the kind that ExitWithUsage tells apart.
      EXPECT_EQ(r.error().Is(ErrorKind::kHelpRequested), c.error == kErrHelp) << where;
    }
  }
}

TEST(FlagSetTest, ParsedValuesLand) {
  Fixture f;
  // One or two dashes are equivalent, and the split is at the first "=", so -s receives "x=y". The
  // final -b needs no value, as a bare boolean flag means true.
  ASSERT_TRUE(f.flags.Parse({"-s=x=y", "--i", "-0x10", "-verbose=F", "-d=-1h", "-i64", "0b11", "-b"}));
  EXPECT_EQ(f.s, "x=y");
  EXPECT_EQ(f.i, -16);
  EXPECT_FALSE(f.v);
  EXPECT_EQ(f.d, -1h);
  EXPECT_EQ(f.i64, 3);
  EXPECT_TRUE(f.b);
  EXPECT_TRUE(f.flags.Args().empty());
}

TEST(FlagSetDeathTest, ErrorPrintsProblemAndUsageThenExits2) {
  // The pattern is matched against the child's stderr; "^" requires the problem line to come
  // before the usage text.
  EXPECT_EXIT(
      {
        Fixture f;
        ParseOrExit(f.flags, {"-nosuch"});
      },
      ::testing::ExitedWithCode(2),
      "^flag provided but not defined: -nosuch\nUsage of prog:\n  -b\ta bool\n");
}

TEST(FlagSetDeathTest, HelpPrintsUsageAloneThenExits2) {
  // Here "^" stands directly before the usage, so an error line printed ahead of it would fail the
  // test.
  EXPECT_EXIT(
      {
        Fixture f;
        ParseOrExit(f.flags, {"-help"});
      },
      ::testing::ExitedWithCode(2), "^Usage of prog:\n  -b\ta bool\n");
}

}  // namespace
}  // namespace ozmo::tools
