// Host-taken text (command lines, user and device names, mount points) written into the data-file lines
// so that it can never form one of the lines' separators: a local user must not be able to forge records
// or break a line's framing with a crafted command line or mount point. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace ozmo::collector::common {

// Appends `text` to a process or connection record: an "@" followed by "#", "$", "!", "^" or "*" is
// written as "?", and a line feed or carriage return as a blank.
void AppendItemText(std::string& out, std::string_view text);

// Appends `text` (a mount point, a device or interface name) to a system-activity section: "|", "$", ",",
// ":" and "=" are written as "?", and a line feed or carriage return as a blank.
void AppendSarName(std::string& out, std::string_view text);

}  // namespace ozmo::collector::common
