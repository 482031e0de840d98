// The gateway client: the agent's one entry to the binary RPC protocol. It sends calls and waits for their
// replies (retrying a transport-level failure once), serves the server's calls through handlers registered
// by name, and keeps its two pooled connections alive with a heartbeat task.
//
// Thread-safety: every public operation is safe for concurrent use. The process's client lives behind
// GetZgwClientInstance and is never destroyed; tests construct their own.
//
// Server calls run on a few handler threads with a bounded backlog; their replies and the echoes of the
// server's heartbeats leave through each connection's writer task (see ZgwConn::post).
//
// Where the members live: gateway.cc (set-up, Call, submitRequest, handleRequest), heartbeat.cc
// (heartbeatLoop, sleep). A connection waits for its calls' replies itself (ZgwConn::writeSync).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "gateway/conn.h"
#include "gateway/idgenerator.h"
#include "gateway/log.h"
#include "gateway/options.h"
#include "gateway/pool.h"
#include "gateway/protocol.h"
#include "gateway/throttle.h"
#include "gateway/workpool.h"
#include "tools/result.h"
#include "tools/taskgroup.h"

namespace ozmo::gateway {

inline constexpr uint32_t kPoolSize = 2;
// The wait limit the agent announces in every message it starts.
inline constexpr uint32_t kTimeoutMs = 3000;

inline constexpr std::string_view kHeartbeatServerName = "HBGATEWAY";
inline constexpr std::string_view kHeartbeatHandlerName = "HB";
inline constexpr std::string_view kHeartbeatOuterReqId = "noReqIdForHB";
inline constexpr std::string_view kHeartbeatBody = "HBMSGBODY";

struct ZgwConfig {
  std::string ClientVpcId;        // Must not be empty.
  std::string ClientIp;           // Dotted IPv4; must not be empty.
  std::string ClientProcessFlag;  // Must not be empty.
  std::string GatewayIp;          // Host of the gateway: an address or a DNS name.
  uint32_t GatewayPort = 0;
  bool LogDisabled = false;  // Gateway log lines to standard output instead of the agent's log.
  bool TlsFlag = false;
  std::string CaFile;  // PEM trust anchors for TLS; empty means the system's store.
};

// The address of one call.
struct RpcMetadata {
  std::string ServerName;
  std::string HandlerName;
  uint32_t Version = kVersionPlain;  // Body compression mode.
  bool BodyGzipped = false;          // The body is gzip already: sent as it is, not compressed again.
};

// Serves one kind of server call: gets the call's body, returns the reply's body.
class ZgwHandler {
 public:
  virtual ~ZgwHandler() = default;
  virtual tools::Result<std::string> Handle(const std::string& body) = 0;
};

class ZgwClient {
 public:
  explicit ZgwClient(ZgwClientOptions options = {});
  ZgwClient(const ZgwClient&) = delete;
  ZgwClient& operator=(const ZgwClient&) = delete;
  // Stops the heartbeat task, closes the connections and joins every task. No Call may be running.
  ~ZgwClient();

  // Takes the configuration, once: "dup init" afterwards; "ip can not be blank", "processFlag can not be
  // blank", "vpcId can not be blank" for a missing field (the logging switch is set even then). Starts the
  // heartbeat task, whose first pass dials both slots.
  tools::Result<void> Init(const ZgwConfig& config);
  // Registers `handler` for server calls named `name`, replacing an earlier one.
  tools::Result<void> AddHandler(const std::string& name, std::shared_ptr<ZgwHandler> handler);
  // Started in its own task whenever a connection has been dialled.
  void SetNewConnectCallback(std::function<void()> callback);

  // Sends one call and returns the reply's body. At most two attempts: a time-out, a closed connection, a
  // broken pipe or a closed stream is tried once more. A reply with a non-zero inner code is the error
  // "call error [code:msg]" and is not retried.
  tools::Result<std::string> Call(const std::string& outerReqId, const RpcMetadata& metadata,
                                  std::string body);

  bool Inited() const { return inited_.load(std::memory_order_acquire); }
  // Valid once Inited().
  const ZgwConfig& Config() const { return config_; }
  const ZgwClientOptions& Options() const { return options_; }
  const GatewayLog& Log() const { return log_; }
  tools::TaskGroup& Tasks() { return tasks_; }
  ConnectionPool& Pool() { return pool_; }
  std::function<void()> NewConnectCallback() const;
  // The next reqId of the message counter.
  uint64_t NextReqId() { return ids_.Next(); }

 private:
  // A server call, from a reader task (the connections' ConnContext::serve): queued for the handler
  // threads, or, when their backlog is full, answered at once with kInnerCodeBusy.
  void submitRequest(ZgwMessage request, std::shared_ptr<ZgwConn> conn);
  // Runs the call's handler on this thread and queues the reply on the connection's writer.
  void handleRequest(ZgwMessage request, const std::shared_ptr<ZgwConn>& conn);
  std::shared_ptr<ZgwHandler> handler(const std::string& name);
  ZgwMessage newMessage(uint64_t reqId, uint8_t type, uint32_t connId) const;
  void heartbeatLoop(std::stop_token stop);
  // Sleeps `d` unless stopped first; false then.
  bool sleep(const std::stop_token& stop, std::chrono::milliseconds d);

  const ZgwClientOptions options_;
  GatewayLog log_;
  IdGenerator ids_;

  std::mutex init_mu_;  // Serialises Init.
  ZgwConfig config_;    // Written by Init before inited_ is set, constant afterwards.
  uint64_t client_ip_ = 0;
  std::atomic<bool> inited_{false};

  std::shared_mutex handlers_mu_;  // Guards handlers_.
  std::unordered_map<std::string, std::shared_ptr<ZgwHandler>> handlers_;

  mutable std::mutex callback_mu_;  // Guards new_connect_callback_.
  std::function<void()> new_connect_callback_;

  tools::TaskGroup tasks_;
  const ConnContext conn_context_;  // Constant after construction; the pool's connections borrow it.
  ConnectionPool pool_;
  WorkPool handlers_pool_;     // The server calls' handlers.
  LogThrottle busy_log_;       // Server calls refused as busy.
  LogThrottle heartbeat_log_;  // Failed gets of the heartbeat task.

  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  std::jthread heartbeat_;  // Last: stopped first.
};

// The process's client, created with its pool on first use.
ZgwClient& GetZgwClientInstance();

}  // namespace ozmo::gateway
