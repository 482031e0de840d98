#include "tools/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace ozmo::tools {
namespace {

std::string encoded(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate, and a
      // code point above U+10FFFF, each byte replaced.
      {"\x80", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), c.out) << c.in;
}

// For valid text the encoder is the standard one with five extra escapes, and reads back unchanged.
TEST(JsonStringTest, AgreesWithNlohmannOnValidText) {
  std::string all_ascii;
  for (int c = 0; c < 128; ++c) all_ascii.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {"",
                                          all_ascii,
                                          "1703240000|cpu,0.5|mem,12,34|",
                                          "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                          "x\xe2\x80\xa8y\xe2\x80\xa9z",
                                          "<script>&amp;</script>"};
  for (const auto& text : texts) {
    const std::string ours = encoded(text);
    EXPECT_EQ(nlohmann::json::parse(ours).get<std::string>(), text);
    std::string standard = nlohmann::json(text).dump();
    for (auto [from, to] : {std::pair<std::string, std::string>{"<", "\\u003c"},
                            {">", "\\u003e"},
                            {"&", "\\u0026"},
                            {"\xe2\x80\xa8", "\\u2028"},
                            {"\xe2\x80\xa9", "\\u2029"}}) {
      for (size_t p = standard.find(from); p != std::string::npos; p = standard.find(from, p + to.size())) {
        standard.replace(p, from.size(), to);
      }
    }
    EXPECT_EQ(ours, standard);
  }
}

// The nested form is the plain encoding as the content of a second JSON string, for every byte value.
TEST(JsonStringTest, NestedIsThePlainEncodingInsideAString) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  for (const std::string& text :
       {std::string(), std::string("q\"\\\n<&>"), all_bytes, std::string("\xe2\x80\xa8\xc3\xa9\xe2\x82")}) {
    std::string nested = "\"";
    AppendNestedJsonString(nested, text);
    nested += "\"";
    EXPECT_EQ(nlohmann::json::parse(nested).get<std::string>(), encoded(text));
  }
}

}  // namespace
}  // namespace ozmo::tools
