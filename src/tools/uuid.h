// Request identifiers. Safe for concurrent use.
#pragma once

#include <string>

namespace ozmo::tools {

// A random (version 4, RFC 4122 variant) UUID: 36 characters, lowercase hexadecimal in groups of 8, 4, 4,
// 4 and 12 joined by "-". When the random source fails, the Unix time in nanoseconds followed by a
// pseudo-random number from 0 to 9999, both in decimal, still unique enough to match replies.
std::string GetUUID();

}  // namespace ozmo::tools
