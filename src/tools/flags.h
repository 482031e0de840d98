// A command-line flag parser with the customary single/double-dash conventions: "-name value",
// "-name=value", "--name" alike; boolean flags bare (true) or "-name=false"; parsing stops at the first
// argument that is not a flag, at a lone "-", and after "--". Each flag binds a variable of the caller,
// which receives the default when the flag is registered and the parsed value when it is given.
//
// A FlagSet is not thread-safe; it is filled and parsed once, at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/result.h"

namespace ozmo::tools {

// The error text of Parse when -h, -help or --help is given and no flag of that name exists.
inline constexpr char kErrHelp[] = "flag: help requested";
// What a malformed or too large value reports, after the flag's name.
inline constexpr char kErrParse[] = "parse error";
inline constexpr char kErrRange[] = "value out of range";

class FlagSet {
 public:
  // `program` names the command in the usage text ("Usage of <program>:").
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each binds `*target` to the flag `name` and stores `value` in it now. `target` must outlive the set.
  // A name registered twice, empty, starting with "-" or holding "=" throws std::invalid_argument.
  void BoolVar(bool* target, std::string name, bool value, std::string help);
  void IntVar(int* target, std::string name, int value, std::string help);
  void Int64Var(std::int64_t* target, std::string name, std::int64_t value, std::string help);
  void StringVar(std::string* target, std::string name, std::string value, std::string help);
  void DurationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds value,
                   std::string help);

  // Parses `args` (without the program name). On success Args() holds the arguments after the flags. On
  // failure the error text is the one-line problem ("flag provided but not defined: -x"), or kErrHelp (kind
  // ErrorKind::kHelpRequested).
  Result<void> Parse(const std::vector<std::string>& args);
  // The arguments left over by the last Parse.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:\n" and every flag sorted by name with its type, help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string help;
    std::string type_name;  // Empty for booleans.
    bool is_bool = false;
    std::string default_text;  // As shown in the usage; empty for a zero default.
    std::function<Result<void>(std::string_view)> set;
  };

  void add(std::string name, Flag flag);

  const std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Parses `args` into `flags`; on failure prints the problem (unless help was asked for) and the usage to
// standard error and ends the process with status 2.
void ParseOrExit(FlagSet& flags, const std::vector<std::string>& args);
// Prints `error` as ParseOrExit does and ends the process with status 2.
[[noreturn]] void ExitWithUsage(const FlagSet& flags, const Error& error);

// The value syntaxes of the flags; errors carry kErrParse or kErrRange.
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);
// Optional sign, then decimal, 0x/0o/0b-prefixed or leading-0 octal digits, "_" allowed between digits;
// range-checked for a signed integer of `bits` bits (1..64).
Result<std::int64_t> ParseInt(std::string_view s, int bits);
// Optional sign, then one or more decimal numbers with an optional fraction, each followed by a unit
// (ns, us, µs, μs, ms, s, m, h), e.g. "1m30s", "1.5h", "-2ms"; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The inverse of ParseDuration in its shortest form: "0s", "100ms", "1.5s", "1m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace ozmo::tools
