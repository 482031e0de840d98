// Standard Base64 (RFC 4648 alphabet, "=" fill), the text form of the offset index. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "tools/result.h"

namespace ozmo::tools {

// `data` in Base64, without line breaks.
std::string Base64Encode(std::string_view data);

// The bytes of Base64 `text`; line feeds and carriage returns in it are ignored. Errors: "illegal base64
// data: length N" when the rest is not whole groups of four, "illegal base64 data at input byte N" for a
// character outside the alphabet or a misplaced "=".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace ozmo::tools
