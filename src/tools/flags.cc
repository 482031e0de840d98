#include "tools/flags.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tools/text.h"

namespace ozmo::tools {

namespace {

constexpr std::uint64_t kMaxUint64 = std::numeric_limits<std::uint64_t>::max();
// The magnitude of the smallest int64, one more than the largest positive value; parsers work on
// unsigned magnitudes up to this and apply the sign last.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// Sets the ASCII case bit. Other characters may change too, but none of them turns into a letter,
// so comparing the result with letters is sound.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoreOk(std::string_view s) {
  // A single state for the previous character is enough: an underscore needs '0' before it, and
  // the character after it must be a digit. "1_000" passes; "_1", "1__0" and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else.
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which allows "0x_ff".
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned digits with an optional base prefix, at most 2^bits - 1.
Result<std::uint64_t> parseUint(std::string_view s, int bits) {
  if (s.empty()) return Fail(kErrParse);
  // Kept with its prefix, because underscoreOk has to see the "0x" that is stripped from `s`
  // below.
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least three characters are required, so a bare "0x" falls through to octal and fails
    // there on the 'x'.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "010" is 8 and "08" is a parse error. For "0" alone
      // nothing remains, the loop does not run and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 16 it is 2^60. Testing
  // before the multiplication keeps the product from wrapping.
  const std::uint64_t cutoff = kMaxUint64 / base + 1;
  // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
  const std::uint64_t max_value = bits >= 64 ? kMaxUint64 : (std::uint64_t{1} << bits) - 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters up to 'z' get a digit value and the base check rejects the unsuitable ones, so 'g'
      // is 16 and fails even in hexadecimal.
      d = lower(c) - 'a' + 10;
    } else {
      return Fail(kErrParse);
    }
    if (d >= base) return Fail(kErrParse);
    if (n >= cutoff) return Fail(kErrRange);
    n *= base;
    std::uint64_t n1 = n + d;
    // The first test catches wrap-around of the addition, the second the limit of narrower types.
    // Digits are judged in order, so an overlong number gives a range error even if a bad
    // character follows later.
    if (n1 < n || n1 > max_value) return Fail(kErrRange);
    n = n1;
  }
  if (underscores && !underscoreOk(whole)) return Fail(kErrParse);
  return n;
}

// Consumes leading decimal digits; fails when the number exceeds 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Past this point ten times x would exceed 2^63. Below it the product plus a digit fits in 64
    // bits, so the check after the addition is exact. On failure `s` is left unconsumed.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<unsigned>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading decimal digits of a fraction; digits past the precision of 63 bits are dropped.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Surplus digits are still consumed, otherwise the caller would take them for the start of a
    // unit. Since x and scale stop together, their ratio remains right: ".25" gives x = 25 and
    // scale = 100.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<unsigned>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro prefix has two code points that look alike, the micro sign and the Greek letter mu;
  // both are accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000'000;
  if (unit == "s") return 1000'000'000;
  if (unit == "m") return 60 * std::uint64_t{1000'000'000};
  if (unit == "h") return 3600 * std::uint64_t{1000'000'000};
  // Zero marks an unknown unit; the caller must test it before dividing by it.
  return 0;
}

// Writes the fraction v / 10^prec without trailing zeros (nothing at all when it is zero) in front of
// `out`, which is built back to front; returns v / 10^prec.
std::uint64_t prependFraction(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are skipped until the first nonzero one and kept from
    // then on. For v = 1200000 and prec = 6 this appends "2", then ".", and returns 1.
    print = print || digit != 0;
    if (print) out.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.push_back('.');
  return v;
}

void prependInt(std::string& out, std::uint64_t v) {
  if (v == 0) {
    out.push_back('0');
    return;
  }
  for (; v > 0; v /= 10) out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(kErrParse);
}

Result<std::int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return Fail(kErrParse);
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // A second sign is not accepted: in "--5" the remaining "-5" fails as a bad character.
  auto magnitude = parseUint(s, bits);
  if (!magnitude) return Fail(magnitude.error());
  // Negative values reach one further than positive ones: with 32 bits, -2147483648 is valid and
  // 2147483648 is a range error.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!negative && *magnitude >= cutoff) return Fail(kErrRange);
  if (negative && *magnitude > cutoff) return Fail(kErrRange);
  // Two's complement negation also covers -2^63, whose magnitude does not fit in int64.
  return negative ? static_cast<std::int64_t>(~*magnitude + 1) : static_cast<std::int64_t>(*magnitude);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "+0" or "-0".
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Fail(kErrParse);
  std::uint64_t total = 0;
  // Each round consumes one number with its unit and adds it up: "1h30m" gives 3600 s plus 1800 s.
  // Units may come in any order and may repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(kErrParse);
    std::uint64_t whole = 0;
    size_t before = s.size();
    if (!leadingInt(s, whole)) return Fail(kErrParse);
    // Whether digits were present shows in the length, not in the value, since "0" also yields 0.
    // One side of the point may be missing, as in "1.s" or ".5s", but not both.
    bool pre = before != s.size();
    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, fraction, scale);
      post = before != s.size();
    }
    if (!pre && !post) return Fail(kErrParse);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return Fail(kErrParse);  // Missing unit.
    // The unit is the whole run up to the next digit or point, so "ms" is never read as "m"
    // followed by "s".
    std::uint64_t unit = unitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return Fail(kErrParse);
    // Checked by division before multiplying, so the product cannot wrap.
    if (whole > kTwo63 / unit) return Fail(kErrParse);
    whole *= unit;
    if (fraction > 0) {
      // fraction < scale, so the product stays below one unit (at most an hour of nanoseconds).
      whole +=
          static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (whole > kTwo63) return Fail(kErrParse);
    }
    total += whole;
    if (total > kTwo63) return Fail(kErrParse);
  }
  // A magnitude of exactly 2^63 is representable only with a minus sign, so the negative case
  // returns before the stricter test below.
  if (negative) return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  if (total > kTwo63 - 1) return Fail(kErrParse);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  // Negating as unsigned also works for the smallest int64, whose magnitude has no signed
  // counterpart.
  if (negative) u = ~u + 1;
  std::string out;  // Built back to front.
  if (u < 1000'000'000) {
    // Under a second: the largest unit that keeps an integer part, like 1.2ms.
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "sn";
    } else if (u < 1000'000) {
      prec = 3;
      out = "s\xb5\xc2";  // "µs" reversed.
    } else {
      prec = 6;
      out = "sm";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    // Splits off the nanoseconds and leaves whole seconds in u. For 90 minutes u is 5400: it
    // writes 0 seconds, then 30 minutes, then 1 hour, which reads "1h30m0s" after the reversal.
    // Zero minutes or seconds are kept once a larger unit is present.
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.push_back('m');
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.push_back('h');
        prependInt(out, u);
      }
    }
  }
  if (negative) out.push_back('-');
  return {out.rbegin(), out.rend()};
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::add(std::string name, Flag flag) {
  // Parse splits at "=" and strips the dashes, so a name of this kind could never be matched on
  // the command line.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::invalid_argument(fmt::format("flag {} has a malformed name", QuoteString(name)));
  }
  // emplace does not replace an existing entry, so the first definition stays when the exception
  // is thrown.
  if (!flags_.emplace(name, std::move(flag)).second) {
    throw std::invalid_argument(fmt::format("flag redefined: {}", name));
  }
}

void FlagSet::BoolVar(bool* target, std::string name, bool value, std::string help) {
  *target = value;
  // An empty default_text makes Usage omit the "(default ...)" note; the other *Var methods do the
  // same for zero or empty defaults.
  add(std::move(name), Flag{.help = std::move(help),
                            .type_name = "",
                            .is_bool = true,
                            .default_text = value ? "true" : "",
                            .set = [target](std::string_view s) -> Result<void> {
                              auto v = ParseBool(s);
                              // The target is written only after a successful conversion, so a bad
                              // argument leaves the earlier value in place.
                              if (!v) return Fail(v.error());
                              *target = *v;
                              return {};
                            }});
}

void FlagSet::IntVar(int* target, std::string name, int value, std::string help) {
  *target = value;
  add(std::move(name), Flag{.help = std::move(help),
                            .type_name = "int",
                            .default_text = value != 0 ? std::to_string(value) : "",
                            .set = [target](std::string_view s) -> Result<void> {
                              // digits leaves out the sign bit, so adding one gives the full width
                              // of int and the cast below cannot lose anything.
                              auto v = ParseInt(s, std::numeric_limits<int>::digits + 1);
                              if (!v) return Fail(v.error());
                              *target = static_cast<int>(*v);
                              return {};
                            }});
}

void FlagSet::Int64Var(std::int64_t* target, std::string name, std::int64_t value, std::string help) {
  *target = value;
  add(std::move(name), Flag{.help = std::move(help),
                            .type_name = "int",
                            .default_text = value != 0 ? std::to_string(value) : "",
                            .set = [target](std::string_view s) -> Result<void> {
                              auto v = ParseInt(s, 64);
                              if (!v) return Fail(v.error());
                              *target = *v;
                              return {};
                            }});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string value, std::string help) {
  // Quoted before `value` is moved into the target.
  std::string shown = value.empty() ? "" : QuoteString(value);
  *target = std::move(value);
  add(std::move(name), Flag{.help = std::move(help),
                            .type_name = "string",
                            .default_text = std::move(shown),
                            .set = [target](std::string_view s) -> Result<void> {
                              *target = std::string(s);
                              return {};
                            }});
}

void FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds value,
                          std::string help) {
  *target = value;
  add(std::move(name), Flag{.help = std::move(help),
                            .type_name = "duration",
                            .default_text = value.count() != 0 ? FormatDuration(value) : "",
                            .set = [target](std::string_view s) -> Result<void> {
                              auto v = ParseDuration(s);
                              if (!v) return Fail(v.error());
                              *target = *v;
                              return {};
                            }});
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t next = 0;
  auto finish = [&](size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed.
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish(next);
      return Failf("bad flag syntax: {}", arg);
    }
    ++next;
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish(next);
      if (name == "help" || name == "h") return Fail(ErrorKind::kHelpRequested, kErrHelp);
      return Failf("flag provided but not defined: -{}", name);
    }
    const Flag& flag = it->second;
    if (flag.is_bool) {
      // A boolean never takes the next argument: "-debug false" leaves "false" as the first non-flag.
      if (auto r = flag.set(has_value ? value : "true"); !r) {
        finish(next);
        return Failf("invalid boolean value {} for -{}: {}", QuoteString(value), name, r.error().text());
      }
      continue;
    }
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) {
      finish(next);
      return Failf("flag needs an argument: -{}", name);
    }
    if (auto r = flag.set(value); !r) {
      finish(next);
      return Failf("invalid value {} for flag -{}: {}", QuoteString(value), name, r.error().text());
    }
  }
  finish(next);
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    // A back-quoted word in the help text names the value in place of the type.
    std::string help = flag.help;
    std::string value_name = flag.type_name;
    if (size_t open = help.find('`'); open != std::string::npos) {
      // An unpaired back quote leaves both the help text and the type name unchanged.
      if (size_t close = help.find('`', open + 1); close != std::string::npos) {
        value_name = help.substr(open + 1, close - open - 1);
        // Removes the quotes but keeps the word: "write to `file`" shows as "write to file", with
        // "file" as the value's name.
        help = help.substr(0, open) + value_name + help.substr(close + 1);
      }
    }
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        // Continuation lines get the same indent as the first help line.
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (!flag.default_text.empty()) line += " (default " + flag.default_text + ")";
    out += line + "\n";
  }
  return out;
}

void ExitWithUsage(const FlagSet& flags, const Error& error) {
  std::string text;
  if (!error.Is(ErrorKind::kHelpRequested)) text = error.text() + "\n";
  text += flags.Usage();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

void ParseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  // Returns only when parsing succeeded, so callers can use the targets without checking.
  if (auto r = flags.Parse(args); !r) ExitWithUsage(flags, r.error());
}

}  // namespace ozmo::tools
