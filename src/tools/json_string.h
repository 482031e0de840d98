// JSON string encoding of arbitrary bytes, written straight into a caller's buffer: the log lines of a
// report and the strings of the offset index go out this way, without a JSON document in between. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ozmo::tools {

// Appends `text` as a JSON string: the short escapes of \" \\ \b \f \n \r \t, \u00XX for the other control
// characters, "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029, and \ufffd
// for every byte that is not part of valid UTF-8. Other characters are written as they are.
void AppendJsonString(std::string& out, std::string_view text);

// Appends what AppendJsonString would append, quotes included, as that text reads inside a second JSON
// string (its quotes and backslashes escaped once more): for a JSON document carried as a string value,
// built without encoding it twice.
void AppendNestedJsonString(std::string& out, std::string_view text);

}  // namespace ozmo::tools
