/*
 * Cuts text into views and quotes strings for display. The splitting and trimming functions copy
 * no characters, so their results live only as long as the caller's text. QuoteString walks bytes:
 * ASCII goes through a switch, and a byte from 0x80 up goes through DecodeUtf8, whose width
 * decides how far the walk moves.
 */
#include "tools/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace ozmo::tools {

std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  // "a,b," with "," gives "a", "b" and the empty rest pushed after the loop. An empty `sep` would
  // match at 0 and never advance.
  for (size_t at; (at = text.find(sep)) != std::string_view::npos; text.remove_prefix(at + sep.size())) {
    parts.push_back(text.substr(0, at));
  }
  parts.push_back(text);
  return parts;
}

std::vector<std::string_view> SplitFields(std::string_view line, const CharSet& seps) {
  std::vector<std::string_view> fields;
  const size_t n = line.size();
  for (size_t i = 0; i < n;) {
    while (i < n && seps.Has(line[i])) ++i;
    const size_t start = i;
    while (i < n && !seps.Has(line[i])) ++i;
    // Trailing separators leave `start` at the end of the line, and no empty field is added for
    // them.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view Trim(std::string_view text, const CharSet& chars) {
  while (!text.empty() && chars.Has(text.front())) text.remove_prefix(1);
  while (!text.empty() && chars.Has(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when it is invalid.
size_t DecodeUtf8(std::string_view s, char32_t& rune) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    // The bounds test comes first, so a sequence cut off by the end of `s` is invalid rather than
    // read past.
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char c = b(0);
  // Leads 0xc0 and 0xc1 are left out: they could only encode ASCII in two bytes.
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    rune = (c & 0x1f) << 6 | (b(1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    // After 0xe0 a lower second byte would be an overlong form; after 0xed a higher one would be a
    // surrogate (U+D800 to U+DFFF).
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    if (cont(1, lo, hi) && cont(2)) {
      // For example, e2 82 ac gives 0x2000 | 0x80 | 0x2c = U+20AC.
      rune = (c & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
      return 3;
    }
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // These bounds keep the result between U+10000 and U+10FFFF.
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      rune = (c & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
      return 4;
    }
  }
  return 0;
}

// Code points beyond ASCII that are shown escaped: C1 controls and invisible separators and marks.
bool IsHiddenRune(char32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0xad || (r >= 0x200b && r <= 0x200f) ||
         (r >= 0x2028 && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064) || r == 0xfeff;
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t rune = 0;
      size_t width = DecodeUtf8(s.substr(i), rune);
      if (width == 0) {
        // Only this byte is escaped; decoding resumes at the next one, so valid text after a bad
        // byte is kept.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else if (IsHiddenRune(rune)) {
        // Four digits are enough, as the highest hidden code point is U+FEFF.
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(rune));
        i += width;
      } else {
        out.append(s.substr(i, width));
        i += width;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ozmo::tools
