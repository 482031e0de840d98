/*
 * Copies host text into a record byte by byte, replacing what would read as a separator or a line
 * end.
 */
#include "collector/common/fields.h"

namespace ozmo::collector::common {
namespace {

// The second characters of the separators "@#", "@$", "@!", "@^" and "@*".
constexpr std::string_view kItemSeparatorEnds = "#$!^*";
constexpr std::string_view kSarSeparators = "|$,:=";

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void AppendItemText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Just the "@" is replaced; the character after it is copied on its own turn. So "a@#b"
    // becomes "a?#b" and "@@#" becomes "@?#". The length test keeps text[i + 1] inside the text.
    if (c == '@' && i + 1 < text.size() && kItemSeparatorEnds.find(text[i + 1]) != std::string_view::npos) {
      out.push_back('?');
    } else {
      out.push_back(isLineEnd(c) ? ' ' : c);
    }
  }
}

void AppendSarName(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    if (kSarSeparators.find(c) != std::string_view::npos) {
      out.push_back('?');
    } else {
      out.push_back(isLineEnd(c) ? ' ' : c);
    }
  }
}

}  // namespace ozmo::collector::common
