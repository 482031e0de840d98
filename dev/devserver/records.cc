/*
 * Converts between the agent's JSON messages and the server's structs, and writes the one-line
 * JSON of the record files. Incoming requests and msgs go to FlatReader first and fall back to the
 * general parser when it declines, so only the slower path produces error texts. Outgoing text
 * goes through DumpLine, with dumpMap as a direct writer for string maps that must give the same
 * bytes.
 */
#include "devserver/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "tools/text.h"

namespace ozmo::devserver {

namespace {

using nlohmann::json;

// Ignores ASCII case. The sizes are compared first because std::equal reads as many characters of
// `b` as `a` has, and the casts are needed because tolower is undefined for negative values.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Turns the parser's exceptions into a Result, so callers need no try block of their own.
tools::Result<json> parseObject(std::string_view text) {
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) return tools::Failf("not a JSON object but {}", doc.type_name());
    return doc;
  } catch (const std::exception& e) {
    return tools::Failf("not JSON: {}", e.what());
  }
}

tools::Result<StringMap> stringMap(const json& value, std::string_view name) {
  StringMap out;
  // Null counts as an empty map and not as an error.
  if (value.is_null()) return out;
  if (!value.is_object()) return tools::Failf("\"{}\" is not an object but {}", name, value.type_name());
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) {
      return tools::Failf("\"{}\" member {} is not a string but {}", name, tools::QuoteString(key),
                          item.type_name());
    }
    out[key] = item.get<std::string>();
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at `p` (its first byte 0x80 or more), or 0.
size_t utf8Length(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  size_t n = 0;
  // The range allowed for the second byte. Some lead bytes narrow it below; later bytes use the
  // full range.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would encode a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After 0xF0 the bound again rules out overlong forms; after 0xF4 it stops at U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and its missing bytes must not be
  // read.
  if (end - p < static_cast<ptrdiff_t>(n)) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return n;
}

// Appends `text` as a JSON string the way DumpLine writes one; false (with `out` cut back) for text that
// is not UTF-8, which DumpLine repairs.
bool appendDumped(std::string& out, std::string_view text) {
  // Remembered so that a failure removes the opening quote and everything appended since, leaving
  // `out` as it was.
  const size_t start_size = out.size();
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    // Finds the longest stretch that needs no escape, so ordinary text is copied in one append.
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x80 &&
           *p != '"' && *p != '\\') {
      ++p;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const size_t n = utf8Length(p, end);
      if (n == 0) {
        out.resize(start_size);
        return false;
      }
      out.append(p, n);
      p += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
    ++p;
  }
  out.push_back('"');
  return true;
}

// `value` as DumpLine writes it, without building a JSON tree of it.
std::string dumpMap(const StringMap& value) {
  std::string out = "{";
  for (const auto& [key, item] : value) {
    // More than the opening brace means a member is already there.
    if (out.size() > 1) out.push_back(',');
    // One bad string discards the partial result, and the whole map is written again by DumpLine,
    // which repairs it.
    if (!appendDumped(out, key)) return DumpLine(json(value));
    out.push_back(':');
    if (!appendDumped(out, item)) return DumpLine(json(value));
  }
  out.push_back('}');
  return out;
}

// A reader of the documents the agent sends every few seconds, without building a JSON tree: an object of
// objects of strings, an array of strings. It reads only documents of exactly that shape and fails on
// anything else (another value, a duplicate name, a bad escape, bytes that are not UTF-8); the general
// parser then decides, with its error texts, so the result is the same either way.
class FlatReader {
 public:
  // Keeps pointers into `text`, which must outlive the reader. A reader is good for one parse, as
  // the position only moves forward.
  explicit FlatReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // {"headers":{..},"params":{..}}, each of the two at most once.
  bool request(AgentRequest& out) {
    bool headers = false, params = false;
    return object([&](std::string&& name) {
             // Picks the flag of the member by name. An unknown name or a second use of the same
             // one gives up, leaving the decision to the general parser.
             bool* seen = name == "headers" ? &headers : name == "params" ? &params : nullptr;
             if (seen == nullptr || *seen) return false;
             *seen = true;
             return stringMap(seen == &headers ? out.headers : out.params);
           }) &&
           done();
  }

  // ["..",..].
  bool strings(std::vector<std::string>& out) {
    space();
    if (!take('[')) return false;
    space();
    // The empty array is handled before the loop, so that "[1,]" style input with a trailing comma
    // still fails inside it.
    if (take(']')) return done();
    for (;;) {
      space();
      std::string item;
      if (!string(item)) return false;
      out.push_back(std::move(item));
      space();
      if (take(']')) return done();
      if (!take(',')) return false;
    }
  }

 private:
  // Walks one object and calls `member` with each name while the position stands at its value.
  // `member` must consume exactly that value; its false ends the walk.
  template <class Member>
  bool object(Member&& member) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      std::string name;
      if (!string(name)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!member(std::move(name))) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool stringMap(StringMap& out) {
    return object([&](std::string&& name) {
      std::string value;
      // emplace reports false for a name already present, which makes a duplicate fail.
      return string(value) && out.emplace(std::move(name), std::move(value)).second;
    });
  }

  // Appends the decoded text to `out`, so callers pass an empty string. On false `out` may hold a
  // part of it, and the position is not restored.
  bool string(std::string& out) {
    if (!take('"')) return false;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && plain(*p_)) ++p_;
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        const size_t n = utf8Length(p_, end_);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
      } else {
        return false;  // A control character.
      }
    }
  }

  bool escape(std::string& out) {
    // Needs the backslash and the character after it.
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate cannot come first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // Encodes the code point as UTF-8 in one to four bytes; U+00E9, for example, becomes 0xC3
    // 0xA9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  // Shifts four hex digits into `out`, which must be 0 on entry. Both cases of the letters are
  // accepted.
  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      uint32_t v = 0;
      if (h >= '0' && h <= '9') {
        v = static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v = static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
      out = out << 4 | v;
    }
    return true;
  }

  static bool plain(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Only white space may follow the document; anything else makes the read fail.
  bool done() {
    space();
    return p_ == end_;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

tools::Result<AgentRequest> ParseRequest(std::string_view body) {
  // `fast` lives only in this statement, so a half-filled request from a failed read never reaches
  // the slow path below.
  if (AgentRequest fast; FlatReader(body).request(fast)) return fast;
  auto doc = parseObject(body);
  if (!doc) return tools::Fail(doc.error());
  AgentRequest request;
  // The general path is more lenient than the fast one: names match in any case, and members other
  // than the two are skipped.
  for (const auto& [key, value] : doc->items()) {
    StringMap* target = sameName(key, "headers")  ? &request.headers
                        : sameName(key, "params") ? &request.params
                                                  : nullptr;
    if (target == nullptr) continue;
    auto map = stringMap(value, key);
    if (!map) return tools::Fail(map.error());
    *target = std::move(*map);
  }
  return request;
}

// `error` and `result` pass through DumpLine, which quotes and escapes them, so they can be placed
// in the format as they are. The doubled braces there stand for single ones.
std::string ResponseJson(int code, bool success, std::string_view error, const json& result) {
  // Written by hand so the members keep their documented order.
  return fmt::format(R"({{"Code":{},"Success":{},"Error":{},"Result":{}}})", code, success ? "true" : "false",
                     DumpLine(json(std::string(error))), DumpLine(result));
}

std::string ServerRequestJson(const StringMap& params, const std::string& rid) {
  // "params" starts as an explicit empty object, so a call without params sends {} and not null.
  json doc = {{"headers", {{"rid", rid}}}, {"params", json::object()}};
  for (const auto& [key, value] : params) doc["params"][key] = value;
  return DumpLine(doc);
}

// Members that are missing keep the defaults of AgentResponse, and unknown ones are ignored. A
// known member of the wrong type fails the whole parse.
tools::Result<AgentResponse> ParseResponse(std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) return tools::Fail(doc.error());
  AgentResponse response;
  for (const auto& [key, value] : doc->items()) {
    if (sameName(key, "code")) {
      // Only whole numbers in range: converting others to int would be undefined.
      if (!value.is_number()) return tools::Failf("\"{}\" is not a number", key);
      // Unsigned values are read as such because one above the int64 range would turn negative
      // otherwise. A double holds every 32-bit integer exactly, so rounding of larger values
      // cannot matter.
      const double v = value.is_number_unsigned()  ? static_cast<double>(value.get<uint64_t>())
                       : value.is_number_integer() ? static_cast<double>(value.get<int64_t>())
                                                   : value.get<double>();
      // Written as a negated range test so that NaN would fail too. 3.0 is accepted as 3, while
      // 3.5 is refused.
      if (!(v >= INT32_MIN && v <= INT32_MAX) || v != std::floor(v)) {
        return tools::Failf("\"{}\" is not a 32-bit whole number", key);
      }
      response.code = static_cast<int>(v);
    } else if (sameName(key, "success")) {
      if (!value.is_boolean()) return tools::Failf("\"{}\" is not a boolean", key);
      response.success = value.get<bool>();
    } else if (sameName(key, "error")) {
      if (!value.is_string()) return tools::Failf("\"{}\" is not a string", key);
      response.error = value.get<std::string>();
    } else if (sameName(key, "result")) {
      response.result = value;
    }
  }
  return response;
}

tools::Result<std::vector<std::string>> ParseMsgs(std::string_view msgs) {
  // As in ParseRequest, the strict reader goes first and its partial result is dropped when it
  // fails.
  if (std::vector<std::string> fast; FlatReader(msgs).strings(fast)) return fast;
  try {
    json doc = json::parse(msgs);
    if (!doc.is_array()) return tools::Failf("msgs is not a JSON array but {}", doc.type_name());
    std::vector<std::string> lines;
    lines.reserve(doc.size());
    for (const auto& item : doc) {
      if (!item.is_string()) return tools::Failf("msgs holds {} instead of a string", item.type_name());
      lines.push_back(item.get<std::string>());
    }
    return lines;
  } catch (const std::exception& e) {
    return tools::Failf("msgs is not JSON: {}", e.what());
  }
}

std::string CidFor(std::string_view vpc_id, std::string_view ip) {
  // FNV-1a: stable across runs and builds, unlike std::hash.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(vpc_id);
  // The NUL keeps the two parts apart: without it "ab" with "c" would hash the same as "a" with
  // "bc".
  mix(std::string_view("\0", 1));
  mix(ip);
  // Padded to 16 digits so that every cid has the same length.
  return fmt::format("dev-{:016x}", h);
}

std::string DottedIp(uint64_t number) {
  return fmt::format("{}.{}.{}.{}", (number >> 24) & 0xff, (number >> 16) & 0xff, (number >> 8) & 0xff,
                     number & 0xff);
}

// Writes the record's members in two halves around `name`, which keeps the names in sorted order
// without turning `value` into a JSON tree. `record` must be an object without a member `name`,
// and `name` must be valid UTF-8.
std::string DumpLineWith(const json& record, std::string_view name, const StringMap& value) {
  json before = json::object(), after = json::object();
  for (const auto& [key, item] : record.items()) (key < name ? before : after)[key] = item;
  std::string out = DumpLine(before);
  // Removes the closing brace to continue the object. With {"a":1,"z":2} and "params", `out` grows
  // from {"a":1 to {"a":1,"params":{...}, and the tail adds ,"z":2}.
  out.pop_back();
  if (out.size() > 1) out.push_back(',');
  appendDumped(out, name);
  out.push_back(':');
  out += dumpMap(value);
  const std::string rest = DumpLine(after);
  // An empty object is the two characters {}, so a longer `rest` has members: its opening brace
  // gives way to a comma and its closing brace ends the whole.
  out += rest.size() > 2 ? "," + rest.substr(1) : "}";
  return out;
}

// An indent of -1 gives compact output, and line breaks inside strings are escaped, so the result
// is one line. Invalid UTF-8 is replaced by U+FFFD where the default handler would throw.
std::string DumpLine(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace ozmo::devserver
