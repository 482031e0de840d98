// What the development server answers to each call of the agent, and what it notes about it. The
// functions here are pure apart from the AgentStats they update; the caller serialises access to those.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/records.h"

namespace ozmo::devserver {

inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kAgentEvent = "agentEvent";
inline constexpr std::string_view kUpgradeCallback = "upgradeCallback";
inline constexpr std::string_view kSarLog = "sarLog";
inline constexpr std::string_view kProcessLog = "processLog";
inline constexpr std::string_view kNetworkLog = "networkLog";

// innerMsg of the answer to a handler name the server does not have (inner code 8034).
inline constexpr std::string_view kNoHandlerMsg = "can not get server handler by handlerName";

// What the server knows of one host, kept under its cid for the life of the server.
struct AgentStats {
  std::string cid;
  std::string given_cid;  // The cid of the last handshake; differs from `cid` with the new-cid fault.
  std::string vpc_id;
  std::string ip;
  std::string pid;
  std::string version;
  std::string host;
  uint64_t handshakes = 0;
  uint64_t heartbeats = 0;
  uint64_t gateway_heartbeats = 0;
  uint64_t requests = 0;
  uint64_t events = 0;
  std::map<std::string, uint64_t> lines;  // By log handler name.
  std::string last_event;
  std::string last_handler;
  int64_t first_seen = 0;  // Unix seconds.
  int64_t last_seen = 0;
  int64_t last_heartbeat = 0;  // Unix seconds of the last "heartbeat" call, 0 before the first.
  uint64_t last_touch = 0;     // Orders the agents by their last message, finer than last_seen.
};

// The reply to one call and what the server notes about it.
struct Outcome {
  bool handled = true;  // False: no handler of that name; answered with inner code 8034 and no body change.
  int code = kCodeOk;
  bool success = true;
  std::string response;    // The reply body (a Response document) when handled.
  std::string summary;     // One line for people, without time, connection and handler name.
  std::string lines_file;  // The log handler whose lines file takes `lines`; empty for other calls.
  std::string did;         // The "did" header of a log push.
  std::vector<std::string> lines;
};

bool IsKnownHandler(std::string_view handler);
bool IsLogHandler(std::string_view handler);

// The host identity a call is counted under: the connect call's "vpcId" and "ip" params where it has
// them, otherwise the identity of the message header.
std::string CidOfCall(std::string_view handler, const AgentRequest& request, std::string_view header_vpc_id,
                      std::string_view header_ip);

// Serves a call of a known handler; `stats` is the record of the calling host, with `cid` set. With
// `new_cid` a handshake hands out a cid of its own instead of the host's lasting one.
Outcome ServeAgentCall(std::string_view handler, const AgentRequest& request, AgentStats& stats,
                       bool new_cid = false);

// The answer to a call the fault switch refuses.
Outcome RefusedCall();

// The answer to a call whose body is not a request document.
Outcome UndecodableCall(const std::string& error);

// The answer to a handler name the server does not have.
Outcome UnknownHandler();

}  // namespace ozmo::devserver
