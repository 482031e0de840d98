/*
 * Builds, encodes and decodes the request document, and holds the JSON helpers that response
 * decoding shares. Incoming text goes through ParseObject, which bounds the nesting, repairs the
 * UTF-8 and then parses; DecodeRequest picks the two string maps out of the result. Outgoing
 * requests start from the metadata headers of NewRequest and leave through EncodeRequest. Errors
 * come back as results, with the JSON library's exceptions caught around parsing and dumping.
 */
#include "transport/request.h"

#include <algorithm>

namespace ozmo::transport {
namespace {

using nlohmann::ordered_json;

// The deepest nesting of arrays and objects in a JSON text, counted outside strings; stops counting once
// `limit` is passed.
int nestingDepth(std::string_view text, int limit) {
  // A flat scan without recursion, so deep input cannot exhaust the stack here. {"a":["]"]} gives
  // 2, because the quoted bracket is skipped. The text is not validated: a closer with no opener
  // only drives the count below zero, and the parser rejects it later.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

tools::Result<void> decodeStringMap(const ordered_json& value, std::string_view name,
                                    std::map<std::string, std::string>& out) {
  // Null adds nothing to `out` and is no error. Entries are merged into what `out` holds, so a
  // document with both "headers" and "Headers" fills one map and the later value wins for a
  // repeated key. After an error `out` may be partly filled; DecodeRequest then drops the whole
  // request.
  if (value.is_null()) return {};
  if (!value.is_object()) return tools::Failf("decode request: member \"{}\" is not an object", name);
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) {
      return tools::Failf("decode request: {} member \"{}\" is not a string", name, key);
    }
    out.insert_or_assign(key, item.get<std::string>());
  }
  return {};
}

}  // namespace

namespace internal {

// Well-formed text costs one scan and no copy. E2 82 followed by "A" becomes one U+FFFD and "A",
// since the first two bytes begin a valid sequence; E0 80 becomes two, since 80 cannot follow E0.
std::optional<std::string> RepairUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The length of the well-formed sequence at `i`, or 0 with `bad` set to the length of the ill-formed
  // subsequence there (at least 1).
  auto sequence = [&](size_t i, size_t& bad) -> size_t {
    const unsigned char b = at(i);
    if (b < 0x80) return 1;
    size_t n = 0;
    // The range allowed for the next byte. Some lead bytes narrow it for the second byte: E0 and
    // F0 to exclude overlong forms, ED to exclude surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      bad = 1;
      return 0;
    }
    for (size_t k = 1; k < n; ++k) {
      if (i + k >= text.size() || at(i + k) < lo || at(i + k) > hi) {
        bad = k;
        return 0;
      }
      // The narrowed range applies to the second byte only; later bytes take the full continuation
      // range.
      lo = 0x80;
      hi = 0xBF;
    }
    return n;
  };
  std::string out;
  bool repairing = false;  // Once the first ill-formed byte is met, everything goes to `out`.
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    if (const size_t n = sequence(i, bad); n > 0) {
      if (repairing) out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (!repairing) {
      // The extra room is only a hint: one bad byte grows to three, so `out` may still reallocate.
      out.reserve(text.size() + 16);
      out.append(text.substr(0, i));
      repairing = true;
    }
    out.append(kReplacement);
    // `bad` is at least 1 here, so the loop always advances.
    i += bad;
  }
  if (!repairing) return std::nullopt;
  return out;
}

tools::Result<ordered_json> ParseObject(std::string_view body, std::string_view what) {
  // Measuring before the repair is enough: the repair replaces only bytes of 0x80 and above, so
  // quotes, backslashes and brackets stay as they are. A depth of 100 passes and 101 fails.
  if (nestingDepth(body, kMaxJsonDepth) > kMaxJsonDepth) {
    return tools::Failf("{}: nested deeper than {} levels", what, kMaxJsonDepth);
  }
  const std::optional<std::string> repaired = RepairUtf8(body);
  // `body` now points into `repaired`, which must therefore live until the parse is done.
  if (repaired) body = *repaired;
  ordered_json doc;
  try {
    doc = ordered_json::parse(body.begin(), body.end());
  } catch (const ordered_json::exception& e) {
    return tools::Failf("{}: not JSON: {}", what, e.what());
  }
  if (!doc.is_object()) return tools::Failf("{}: not a JSON object", what);
  return doc;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding by hand keeps the result independent of the locale and leaves bytes outside A to Z
  // alone.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes must be compared first, since std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace internal

Uri NewUri(std::string handler_name, std::string_view compress_version, const meta::Meta& info) {
  Uri uri;
  uri.ServerName = kServerName;
  uri.HandlerName = std::move(handler_name);
  uri.VpcId = info.VpcId;
  uri.Ip = info.Ip;
  uri.Pid = info.Pid;
  uri.Tag = kAgentType;
  uri.CompressVersion = compress_version;
  return uri;
}

Request& Request::AddHeader(std::string_view key, std::string value) {
  if (!key.empty()) Headers.insert_or_assign(std::string(key), std::move(value));
  return *this;
}

Request& Request::AddParam(std::string_view key, std::string value) {
  if (!key.empty()) Params.insert_or_assign(std::string(key), std::move(value));
  return *this;
}

Request NewRequest(const meta::Meta& info) {
  Request request;
  request.AddHeader("FR", "C").AddHeader("pid", info.Pid).AddHeader("uid", info.Uid);
  // Cid is read once into a local, so the emptiness test and the header see the same value even if
  // a handshake sets a new one meanwhile.
  if (std::string cid = info.Cid(); !cid.empty()) request.AddHeader("cid", std::move(cid));
  request.AddHeader("type", std::string(kAgentType)).AddHeader("v", info.Version);
  request.AddHeader("zdv", info.ZandorVersion);
  return request;
}

tools::Result<std::string> EncodeRequest(const Request& request) {
  try {
    // nlohmann::json keeps object members in std::map order, which is ascending byte order.
    nlohmann::json doc = {{"headers", request.Headers}, {"params", request.Params}};
    // Compact output with non-ASCII text left unescaped. The default error handler would throw on
    // invalid UTF-8 instead of replacing it.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return tools::Failf("encode request: {}", e.what());
  }
}

tools::Result<Request> DecodeRequest(std::string_view body) {
  tools::Result<ordered_json> doc = internal::ParseObject(body, "decode request");
  if (!doc) return tools::Fail(doc.error());
  Request request;
  for (const auto& [name, value] : doc->items()) {
    // Starts out as success, so a member with any other name passes without effect.
    tools::Result<void> ok;
    if (internal::EqualFold(name, "headers")) {
      ok = decodeStringMap(value, "headers", request.Headers);
    } else if (internal::EqualFold(name, "params")) {
      ok = decodeStringMap(value, "params", request.Params);
    }
    if (!ok) return tools::Fail(ok.error());
  }
  return request;
}

}  // namespace ozmo::transport
