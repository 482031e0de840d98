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
// Where the members live: gateway.cc (set-up, Call, submitRequest, handleRequest), sync.cc (wait, notify:
// replies matched to their calls), heartbeat.cc (heartbeatLoop, sleep).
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
  bool LogDisabled = false;    // Gateway log lines to standard output instead of the agent's log.
  std::string ClientEnv;       // Carried, not used.
  std::string ClientRegionId;  // Carried, not used.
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

// Durations the client waits; the defaults are the production ones, tests shorten them.
struct ZgwClientOptions {
  std::chrono::milliseconds reply_wait{3000};             // For each attempt's reply.
  std::chrono::milliseconds heartbeat_period{20000};      // Between the end of a pass and the next.
  std::chrono::milliseconds heartbeat_error_pause{5000};  // After a failed get or write of a heartbeat.
  std::chrono::milliseconds dial_timeout{5000};           // TCP connect and TLS handshake together.
  std::chrono::milliseconds tls_retry_pause{1000};        // Before the one retry of a failed TLS dial.
  std::chrono::milliseconds write_timeout{3000};          // For each message written, plus:
  std::chrono::milliseconds write_timeout_per_64k{1000};  // for each 64 KiB (begun) of the message.
  bool heartbeat = true;                                  // Init starts the heartbeat task.
  // Server calls run on at most this many threads; beyond the backlog they are answered as busy.
  size_t handler_threads = 4;
  size_t handler_backlog = 64;
  // After a failed dial of a slot, or a connection of it that ended within redial_stable of its dial, the
  // wait before it is dialled again: from the minimum, doubling with each further failure, at most the
  // maximum. A connection that lasted resets it.
  std::chrono::milliseconds redial_backoff_min{1000};
  std::chrono::milliseconds redial_backoff_max{30000};
  std::chrono::milliseconds redial_stable{10000};
  // The interval of the rate-limited warnings (a repeating failure: the first line, then one per interval).
  std::chrono::milliseconds log_throttle{10000};
  // Each connection's queue of echoes and replies waiting for its writer task.
  size_t write_queue_messages = 1024;
  size_t write_queue_bytes = size_t{4} << 20;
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

  // For the connection layer. wait registers the reply's slot, sends `bytes` and waits for the reply.
  tools::Result<ZgwMessage> wait(ZgwConn& conn, const ZgwMessage& request, std::string bytes);
  // A reply, from the reader task: handed to its waiting call, or logged and dropped.
  void notify(ZgwConn& conn, ZgwMessage reply);
  // A server call, from the reader task: queued for the handler threads, or, when their backlog is full,
  // answered at once with kInnerCodeBusy.
  void submitRequest(ZgwMessage request, std::shared_ptr<ZgwConn> conn);
  // Runs the call's handler on this thread and queues the reply on the connection's writer.
  void handleRequest(ZgwMessage request, const std::shared_ptr<ZgwConn>& conn);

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
