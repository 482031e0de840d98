#include "tools/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ozmo::tools {
namespace {

TEST(QuoteString, EscapesWhatCannotBeShownAsIs) {
  EXPECT_EQ(QuoteString(""), R"("")");
  EXPECT_EQ(QuoteString("5x"), R"("5x")");
  EXPECT_EQ(QuoteString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(QuoteString("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  EXPECT_EQ(QuoteString(std::string("\x01\x1f\x7f\0", 4)), R"("\x01\x1f\x7f\x00")");
  EXPECT_EQ(QuoteString("\u00b5s \u4e2d"), "\"\u00b5s \u4e2d\"");
  EXPECT_EQ(QuoteString("\xff\xc3(\xe2\x82"), R"("\xff\xc3(\xe2\x82")");  // Invalid UTF-8.
  EXPECT_EQ(QuoteString("\xed\xa0\x80"), R"("\xed\xa0\x80")");            // An encoded surrogate.
  EXPECT_EQ(QuoteString("\u0085\ufeff"), R"("\u0085\ufeff")");
}

}  // namespace
}  // namespace ozmo::tools
