/*
 * Checks the small text helpers: quoting, splitting into lines and fields, trimming and parsing
 * numbers. The splitting functions hand out views into the text they were given, so that text has
 * to outlive the results; the literals used here do. Much of the checking concerns edges such as
 * empty input, repeated separators and values just out of range.
 */
#include "tools/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ozmo::tools {
namespace {

TEST(QuoteString, EscapesWhatCannotBeShownAsIs) {
  EXPECT_EQ(QuoteString(""), R"("")");
  EXPECT_EQ(QuoteString("5x"), R"("5x")");
  EXPECT_EQ(QuoteString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(QuoteString("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  // The length of 4 counts the zero byte in, which the literal alone would lose.
  EXPECT_EQ(QuoteString(std::string("\x01\x1f\x7f\0", 4)), R"("\x01\x1f\x7f\x00")");
  EXPECT_EQ(QuoteString("\u00b5s \u4e2d"), "\"\u00b5s \u4e2d\"");
  EXPECT_EQ(QuoteString("\xff\xc3(\xe2\x82"), R"("\xff\xc3(\xe2\x82")");  // Invalid UTF-8.
  EXPECT_EQ(QuoteString("\xed\xa0\x80"), R"("\xed\xa0\x80")");            // An encoded surrogate.
  EXPECT_EQ(QuoteString("\u0085\ufeff"), R"("\u0085\ufeff")");
}

TEST(Text, LinesAndFields) {
  std::vector<std::string_view> lines;
  // Empty lines are reported, a carriage return stays on its line, and a last line needs no line
  // feed.
  ForEachLine("a\n\nb c\r\nlast", [&](std::string_view l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string_view>{"a", "", "b c\r", "last"}));
  lines.clear();
  // A closing line feed does not start another empty line, and empty text has no lines.
  ForEachLine("one\n", [&](std::string_view l) { lines.push_back(l); });
  ForEachLine("", [&](std::string_view l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string_view>{"one"}));
  lines.clear();
  // A callback may return a bool: false ends the walk after the line it was given, so b is not
  // reached.
  ForEachLine("a\nstop\nb", [&](std::string_view l) {
    lines.push_back(l);
    return l != "stop";
  });
  EXPECT_EQ(lines, (std::vector<std::string_view>{"a", "stop"}));

  EXPECT_EQ(SplitFields("  cpu0 \t12\r 7\r"), (std::vector<std::string_view>{"cpu0", "12", "7"}));
  EXPECT_TRUE(SplitFields(" \t\r").empty());
  // SplitFields treats a run of separators as one and yields no empty fields, while Split below
  // keeps the empty piece between two separators and at either end.
  EXPECT_EQ(SplitFields("a:b::c", ":"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(Split("a::b:", ":"), (std::vector<std::string_view>{"a", "", "b", ""}));
  // The separator is matched as a whole string, not as a set of characters.
  EXPECT_EQ(Split("ID 1d6b ID x", "ID "), (std::vector<std::string_view>{"", "1d6b ", "x"}));
  EXPECT_EQ(Split("", "\n"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(FirstField("\t 42 kB"), "42");
  EXPECT_EQ(FirstField("   "), "");

  // The rest stays at the separator, so a caller can tell a field that ended the text.
  std::string_view rest = " x  y";
  EXPECT_EQ(NextField(rest, " "), "x");
  EXPECT_EQ(rest, "  y");
  EXPECT_EQ(NextField(rest, " "), "y");
  EXPECT_TRUE(rest.empty());
  // At the end of the text the result is an empty view, so a caller's loop needs a way to stop on
  // it.
  EXPECT_EQ(NextField(rest, " "), "");

  EXPECT_EQ(Trim(" \t\v\f x y\r\n"), "x y");
  EXPECT_EQ(Trim("\n\n"), "");
  EXPECT_EQ(Trim("--a-", "-"), "a");
}

TEST(Text, ParseNumberTakesOnlyAWholeNumberThatFits) {
  uint64_t u = 0;
  int32_t i = 0;
  uint8_t b = 0;
  double d = 0;
  EXPECT_TRUE(ParseNumber("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(ParseNumber("-2147483648", i));
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_TRUE(ParseNumber("12345.67", d));
  EXPECT_DOUBLE_EQ(d, 12345.67);
  // Spaces, a plus sign and trailing characters are refused, not skipped. The last entry is the
  // largest 64-bit value plus one.
  for (std::string_view bad : {"", " 1", "1 ", "+1", "-1", "1x", "18446744073709551616"}) {
    EXPECT_FALSE(ParseNumber(bad, u)) << bad;
  }
  EXPECT_FALSE(ParseNumber("2147483648", i));
  EXPECT_FALSE(ParseNumber("256", b));
  // The number 1e999 is too large for a double, and infinity and NaN are refused even when spelled
  // out.
  for (std::string_view bad : {"inf", "nan", "1e999", "", "1.5s"}) EXPECT_FALSE(ParseNumber(bad, d)) << bad;
}

}  // namespace
}  // namespace ozmo::tools
