// The request record of every exchange with the management server, its JSON form, and the call address.
//
// Thread-safety: a Request or Uri belongs to the task that builds it. NewRequest and NewUri read the host
// metadata, whose Cid may change concurrently; they see a whole old or new value. The constants are safe to
// read from any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "meta/meta.h"
#include "tools/result.h"

namespace ozmo::transport {

// Gateway compression versions of a call, as decimal text: the body travels plain, or compressed both ways.
inline constexpr std::string_view NoCompress = "1";
inline constexpr std::string_view AllCompress = "2";

// The server-side service of every call, and the agent type it is told.
inline constexpr std::string_view kServerName = "ozmo";
inline constexpr std::string_view kAgentType = "OZMO_AGENT";

// Names one server call. Only ServerName, HandlerName, RequestId and CompressVersion go on the wire.
struct Uri {
  std::string ServerName;
  std::string HandlerName;
  std::string VpcId;
  std::string Ip;
  std::string Pid;
  std::string Tag;
  std::string RequestId;  // Left empty by callers; the invoker sets a fresh id per call.
  std::string CompressVersion;
};

// The agent's address for `handler_name`: server kServerName, VpcId, Ip and Pid of `info`, tag kAgentType.
Uri NewUri(std::string handler_name, std::string_view compress_version,
           const meta::Meta& info = meta::Info());

// JSON: {"headers":{...},"params":{...}}, every value a string.
struct Request {
  std::map<std::string, std::string> Headers;  // Call metadata.
  std::map<std::string, std::string> Params;   // Call arguments.

  // Set the entry, overwriting an earlier one; an empty key changes nothing. Return *this for chaining.
  Request& AddHeader(std::string_view key, std::string value);
  Request& AddParam(std::string_view key, std::string value);
};

// A request with no params and the agent's default headers, read from `info` now: "FR" "C", "pid", "uid",
// "cid" (only once Cid is set), "type" kAgentType, "v" and "zdv".
Request NewRequest(const meta::Meta& info = meta::Info());

// The JSON text of `request`, each map's members in ascending byte order of their keys. Bytes that are not
// UTF-8 are written as U+FFFD.
tools::Result<std::string> EncodeRequest(const Request& request);

// The request in `body`, a JSON object whose "headers" and "params" members (names matched without regard
// to ASCII case; other members ignored; null as empty) are objects of strings. Any other shape fails with an
// error naming what is wrong.
tools::Result<Request> DecodeRequest(std::string_view body);

namespace internal {

// Deeper documents are refused before they are parsed, so nothing downstream recurses without bound.
inline constexpr int kMaxJsonDepth = 100;

// `body` parsed as a JSON object with its members in document order; `what` starts the error texts. Bytes
// that are not UTF-8 read as U+FFFD, as the encoders write them.
tools::Result<nlohmann::ordered_json> ParseObject(std::string_view body, std::string_view what);

// `text` with each maximal ill-formed subsequence (the Unicode recommended practice) replaced by U+FFFD;
// nothing when `text` is well-formed UTF-8 already.
std::optional<std::string> RepairUtf8(std::string_view text);

// ASCII letters compared without case, every other byte exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace internal
}  // namespace ozmo::transport
