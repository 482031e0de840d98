// Text helpers shared by the readers of kernel tables and command output (lines, fields, trimming,
// whole-field numbers) and the text forms of the log lines, the usage text and error messages. All are pure
// functions, safe from any thread; the string_views they return point into their argument.
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ozmo::tools {

// A set of bytes, tested in constant time. Build the sets a hot loop uses once, as constants.
class CharSet {
 public:
  // Implicit, so that a literal can stand for a set.
  constexpr CharSet(std::string_view chars) {
    for (char c : chars) in_[static_cast<unsigned char>(c)] = true;
  }
  constexpr CharSet(const char* chars) : CharSet(std::string_view(chars)) {}
  constexpr bool Has(char c) const { return in_[static_cast<unsigned char>(c)]; }

 private:
  bool in_[256] = {};
};

// The separators of fields within one line of a kernel table.
inline constexpr CharSet kBlanks(" \t\r");
// ASCII white space.
inline constexpr CharSet kWhiteSpace(" \t\n\r\v\f");

// Calls `fn` with each line of `text`, without its line feed. A last line without a line feed counts; an
// empty text has no line. An `fn` that returns bool ends the walk by returning false.
template <class F>
void ForEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
      if (!fn(text.substr(0, end))) break;
    } else {
      fn(text.substr(0, end));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Skips the separators at the front of `rest` and splits off the field that follows them; `rest` is left at
// the separator after the field, empty when the field ended the text. Empty when no field is left.
inline std::string_view NextField(std::string_view& rest, const CharSet& seps = kBlanks) {
  size_t begin = 0;
  while (begin < rest.size() && seps.Has(rest[begin])) ++begin;
  size_t end = begin;
  while (end < rest.size() && !seps.Has(rest[end])) ++end;
  std::string_view field = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return field;
}
// The first field of `text`.
inline std::string_view FirstField(std::string_view text, const CharSet& seps = kBlanks) {
  return NextField(text, seps);
}
// The pieces of `text` between the occurrences of `sep` (not empty), empty pieces included: n occurrences
// give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);
// Every field of `line`, separated by runs of `seps`.
std::vector<std::string_view> SplitFields(std::string_view line, const CharSet& seps = kBlanks);

// `text` without the characters of `chars` at either end.
std::string_view Trim(std::string_view text, const CharSet& chars = kWhiteSpace);

// Whole-field numbers: true only when all of `text` is one decimal number that fits `T` (an optional "-"
// for signed types, no "+", no blanks); a double must also be finite. `out` is unspecified on false.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(out);
  return true;
}

// `s` double-quoted as a Go-style quoted string: printable text as it is; quotes, backslashes, control
// characters, invisible code points and invalid UTF-8 escaped.
std::string QuoteString(std::string_view s);

}  // namespace ozmo::tools
