#include "tools/json_string.h"

#include <array>

namespace ozmo::tools {
namespace {

// Bytes that go into a JSON string as they are.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// The length of the valid UTF-8 sequence at s[i] (a byte of 0x80 or more), or 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// Writes an escape of the first encoding as it reads inside a second JSON string.
void escapeAgain(std::string& out, std::string_view escape) {
  for (char e : escape) {
    if (e == '"' || e == '\\') out.push_back('\\');
    out.push_back(e);
  }
}

// The JSON string content of `text` (AppendJsonString without the quotes); with `twice`, that content as
// it reads inside a second JSON string, which escapes only its quotes and backslashes. Plain runs and
// valid UTF-8 are the same in both, so the scan appends them whole.
void appendContent(std::string& out, std::string_view text, bool twice) {
  size_t start = 0, i = 0;
  std::string escape;
  auto emit = [&](std::string_view e) {
    if (twice) {
      escapeAgain(out, e);
    } else {
      out.append(e);
    }
  };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    out.append(text.substr(start, i - start));
    if (c < 0x80) {
      escape.clear();
      appendEscape(escape, c);
      emit(escape);
      ++i;
    } else if (size_t n = utf8Length(text, i); n == 0) {
      emit("\\ufffd");
      ++i;
    } else {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        emit(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    }
    start = i;
  }
  out.append(text.substr(start, i - start));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendContent(out, text, false);
  out.push_back('"');
}

void AppendNestedJsonString(std::string& out, std::string_view text) {
  out += "\\\"";
  appendContent(out, text, true);
  out += "\\\"";
}

}  // namespace ozmo::tools
