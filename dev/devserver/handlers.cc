/*
 * Turns one decoded agent call into an Outcome: the reply body, a one-line summary, and for log
 * pushes the lines to store. CidOfCall picks the host identity the call is counted under, and
 * ServeAgentCall then works on that host's AgentStats, which must already hold `cid` and the
 * current `last_seen`. It dispatches on the handler name; handshakes and log pushes have helpers
 * of their own, the shorter calls are answered in place. The cid a handshake stores in the stats
 * is what later calls are compared with. Odd headers or parameters mostly end up as notes in the
 * summary and do not fail the call.
 */
#include "devserver/handlers.h"

#include <fmt/format.h>

#include <charconv>

#include "devserver/faults.h"
#include "tools/text.h"

namespace ozmo::devserver {

namespace {

constexpr std::string_view kConnectParams[] = {
    "vpcId",    "ip",         "pid",     "type",        "instanceId", "namespace",
    "deviceId", "deviceType", "uptime",  "startupMode", "v",          "agentMode",
    "cpuNum",   "cpuModel",   "memSize", "osVersion",   "gpu",        "disk"};

constexpr std::string_view kSuccess = "success";

std::string get(const StringMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? std::string() : it->second;
}

// Leaves `code` and `success` at the defaults of Outcome, which already mean success. Without a
// `result` the reply carries the JSON string "success"; the handshake passes an object instead.
Outcome succeeded(std::string summary, const nlohmann::json& result = std::string(kSuccess)) {
  Outcome out;
  out.response = ResponseJson(kCodeOk, true, "", result);
  out.summary = std::move(summary);
  return out;
}

// `handled` stays true, so this is still a reply with a body, unlike UnknownHandler. The result is
// JSON null.
Outcome failed(int code, const std::string& error, std::string summary) {
  Outcome out;
  out.code = code;
  out.success = false;
  out.response = ResponseJson(code, false, error, nullptr);
  out.summary = std::move(summary);
  return out;
}

// A note when the call's "cid" header is not the id this host was given.
// The cid the host was given last: its lasting one unless the new-cid fault gave it another.
const std::string& currentCid(const AgentStats& stats) {
  // `given_cid` is empty until the first handshake, so a host that calls without one is measured
  // against its lasting cid.
  return stats.given_cid.empty() ? stats.cid : stats.given_cid;
}

// Gives text with a leading space, or nothing when the header matches, so callers can append it to
// a summary as it is.
std::string cidNote(const AgentRequest& request, const AgentStats& stats) {
  const std::string& cid = currentCid(stats);
  auto it = request.headers.find("cid");
  if (it == request.headers.end()) return " (no cid header)";
  if (it->second != cid)
    return fmt::format(" (cid header {} is not {})", tools::QuoteString(it->second), cid);
  return "";
}

Outcome connect(const AgentRequest& request, AgentStats& stats, bool new_cid) {
  const StringMap& p = request.params;
  // An empty "vpcId" or "ip" keeps the value already in the stats, while pid, version and host
  // below are overwritten even with an empty string.
  if (auto v = get(p, "vpcId"); !v.empty()) stats.vpc_id = v;
  if (auto v = get(p, "ip"); !v.empty()) stats.ip = v;
  stats.pid = get(p, "pid");
  stats.version = get(p, "v");
  stats.host = get(p, "instanceId");
  // Must be counted before the cid is derived: the first handshake with `new_cid` uses "1", the
  // second "2".
  ++stats.handshakes;
  // The handshake number makes each new cid differ from every earlier one of this run.
  stats.given_cid = new_cid ? CidFor(stats.cid, std::to_string(stats.handshakes)) : stats.cid;
  std::string missing;
  // Checks presence, not content: a parameter sent empty is not missing. A call without "gpu" and
  // "disk" gets the note "gpu,disk" and still succeeds.
  for (auto name : kConnectParams) {
    if (p.count(std::string(name)) == 0) missing += (missing.empty() ? "" : ",") + std::string(name);
  }
  std::string summary = fmt::format("vpcId={} ip={} pid={} v={} host={} mode={} -> cid {} (handshake #{}{})",
                                    tools::QuoteString(stats.vpc_id), stats.ip, stats.pid, stats.version,
                                    tools::QuoteString(stats.host), get(p, "agentMode"), stats.given_cid,
                                    stats.handshakes, new_cid ? ", new cid" : "");
  if (!missing.empty()) summary += " missing params: " + missing;
  return succeeded(std::move(summary), nlohmann::json{{"cid", stats.given_cid}});
}

Outcome logPush(std::string_view handler, const AgentRequest& request, AgentStats& stats) {
  const std::string did = get(request.headers, "did");
  auto lines = ParseMsgs(get(request.params, "msgs"));
  // Returns before the totals are touched, so a refused push counts no lines and leaves
  // `lines_file` empty.
  if (!lines) {
    return failed(
        kCodeParameterTypeError, lines.error().text(),
        fmt::format("did={} refused: {} -> code {}", did, lines.error().text(), kCodeParameterTypeError));
  }
  // A reference into the map, created as 0 on the first push of this handler. With 10 lines
  // counted before and 3 in this push, the summary reads "lines=3 (total 13)".
  uint64_t& total = stats.lines[std::string(handler)];
  total += lines->size();
  std::string summary = fmt::format("did={} lines={} (total {})", did, lines->size(), total);
  const std::string size = get(request.params, "size");
  size_t said = 0;
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), said);
  // The whole text must be a number equal to the parsed line count. With 3 lines, "3" passes,
  // while "", "3x" and "4" each add the note; the push is accepted either way.
  if (ec != std::errc() || end != size.data() + size.size() || said != lines->size()) {
    summary += fmt::format(" size param {} does not match", tools::QuoteString(size));
  }
  if (did.empty()) {
    // Compared only once a handshake has given a cid; a mismatch is noted and the lines are still
    // taken.
    summary += " (no did header)";
  } else if (!stats.given_cid.empty() && did != stats.given_cid) {
    summary += fmt::format(" (did is not the current cid {})", stats.given_cid);
  }
  Outcome out = succeeded(std::move(summary));
  out.lines_file = std::string(handler);
  out.did = did;
  // Moved last, since the count and the size check above still read `lines`.
  out.lines = std::move(*lines);
  return out;
}

}  // namespace

bool IsLogHandler(std::string_view handler) {
  return handler == kSarLog || handler == kProcessLog || handler == kNetworkLog;
}

// Has to name the same handlers as the dispatch in ServeAgentCall; a name listed only here would
// end in UnknownHandler there.
bool IsKnownHandler(std::string_view handler) {
  return handler == kConnect || handler == kClose || handler == kHeartbeat || handler == kAgentEvent ||
         handler == kUpgradeCallback || IsLogHandler(handler);
}

std::string CidOfCall(std::string_view handler, const AgentRequest& request, std::string_view header_vpc_id,
                      std::string_view header_ip) {
  // The two parts fall back separately: a connect call with "ip" but an empty "vpcId" is counted
  // under the header's vpc id and the parameter's ip.
  std::string vpc_id(header_vpc_id);
  std::string ip(header_ip);
  if (handler == kConnect) {
    if (auto v = get(request.params, "vpcId"); !v.empty()) vpc_id = v;
    if (auto v = get(request.params, "ip"); !v.empty()) ip = v;
  }
  return CidFor(vpc_id, ip);
}

Outcome ServeAgentCall(std::string_view handler, const AgentRequest& request, AgentStats& stats,
                       bool new_cid) {
  const StringMap& p = request.params;
  if (handler == kConnect) return connect(request, stats, new_cid);
  if (IsLogHandler(handler)) return logPush(handler, request, stats);
  if (handler == kHeartbeat) {
    ++stats.heartbeats;
    // Copies the time the caller put into `last_seen`; no clock is read here.
    stats.last_heartbeat = stats.last_seen;
    return succeeded(
        fmt::format("#{} cid={}{}", stats.heartbeats, currentCid(stats), cidNote(request, stats)));
  }
  if (handler == kAgentEvent) {
    ++stats.events;
    stats.last_event = fmt::format("{} {}", get(p, "event"), tools::QuoteString(get(p, "reason")));
    return succeeded(
        fmt::format("event={} reason={}", get(p, "event"), tools::QuoteString(get(p, "reason"))));
  }
  if (handler == kUpgradeCallback) {
    return succeeded(fmt::format("status={} old={} new={} curr={} type={} message={}", get(p, "status"),
                                 get(p, "oldVersion"), get(p, "newVersion"), get(p, "currVersion"),
                                 get(p, "type"), tools::QuoteString(get(p, "message"))));
  }
  if (handler == kClose)
    return succeeded(fmt::format("cid={} says goodbye{}", currentCid(stats), cidNote(request, stats)));
  return UnknownHandler();
}

Outcome UndecodableCall(const std::string& error) {
  return failed(kCodeDecodeError, "decode error: " + error,
                fmt::format("undecodable request: {} -> code {}", error, kCodeDecodeError));
}

Outcome RefusedCall() {
  return failed(kCodeServerError, std::string(kRefusedError),
                fmt::format("refused (fault) -> code {}", kCodeServerError));
}

// `response` stays empty and `code` is 0; the inner code appears here only as summary text, so the
// caller has to test `handled` first.
Outcome UnknownHandler() {
  Outcome out;
  out.handled = false;
  out.code = 0;
  out.success = false;
  out.summary = "no such handler -> inner code 8034";
  return out;
}

}  // namespace ozmo::devserver
