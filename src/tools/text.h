// Text forms shared by the log lines, the usage text and error messages.
#pragma once

#include <string>
#include <string_view>

namespace ozmo::tools {

// `s` double-quoted as a Go-style quoted string: printable text as it is; quotes, backslashes, control
// characters, invisible code points and invalid UTF-8 escaped.
std::string QuoteString(std::string_view s);

}  // namespace ozmo::tools
