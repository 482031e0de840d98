// Key/value reader for the "key<separator>value" text files of /proc. Stateless.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/result.h"

namespace ozmo::hardware {

inline constexpr std::string_view kErrNotFoundAllKeys = "not found all keys";

// The value of every key in `keys` as found in the file at `path`: each non-empty line is split at the first
// `separator` (lines without it are ignored), both sides trimmed of white space, and a left side equal to a
// wanted key (compared exactly, with case) stores the right side, replacing an earlier line's value. Without
// `whole_file` reading stops at the line that completes the set; with it the last line of each key wins.
// Errors: the file's open or read error; kErrNotFoundAllKeys when a wanted key has no line.
tools::Result<std::map<std::string, std::string>> ProcGetByKey(const std::string& path,
                                                               std::string_view separator,
                                                               const std::vector<std::string>& keys,
                                                               bool whole_file);

}  // namespace ozmo::hardware
