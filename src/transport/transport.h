// The transport service: the agent's one point of contact with the management server above the gateway
// client. It configures the client, registers the host with the server (the connect handshake, again on
// every new gateway connection), keeps the handlers that serve the server's calls, forwards the agent's own
// calls and says goodbye at shutdown.
//
// Thread-safety: every public operation is safe from any thread. Handshakes may overlap (start-up and the
// new-connection tasks); their only shared effect is the Cid of the host metadata.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "diag/diag.h"
#include "gateway/gateway.h"
#include "gateway/throttle.h"
#include "meta/meta.h"
#include "tools/result.h"
#include "tools/signal.h"
#include "tools/taskgroup.h"
#include "transport/handler.h"
#include "transport/invoker.h"
#include "transport/request.h"
#include "transport/response.h"

namespace ozmo::transport {

inline constexpr std::string_view kConnectHandler = "connect";
inline constexpr std::string_view kCloseHandler = "close";
inline constexpr std::chrono::milliseconds kShutdownWait{2000};

// Errors of the connect handshake.
inline constexpr std::string_view kErrResponseIsError = "response is error";
inline constexpr std::string_view kErrNoCid = "response is error: the result has no non-empty string \"cid\"";
// The endpoint has no ":" between host and port.
inline constexpr std::string_view kErrEndpointFormat =
    "the --transport.endpoint argument format is error, should be host:port";

// The hardware part of the connect params. Gathering it runs programs (lsb_release, lspci) and reads /proc
// and /sys, so a transport gathers it once and again only after kInventoryRefresh, not per handshake.
struct Inventory {
  std::string cpuNum;
  std::string cpuModel;
  std::string memSize;
  std::string osVersion;
  std::string gpu;
  std::string disk;
};
inline constexpr std::chrono::milliseconds kInventoryRefresh{5 * 60 * 1000};

// The host's inventory, read now.
Inventory GatherInventory();

// What a transport uses besides its configuration; every default is the process's own.
struct TransportOptions {
  gateway::ZgwClient* client = nullptr;  // Null: GetZgwClientInstance(). Must outlive the transport.
  meta::Meta* info = nullptr;            // Null: meta::Info(). Must outlive the transport.
  diag::Router* router = nullptr;        // Where debug routes go. Null: diag::DefaultRouter().
  std::chrono::milliseconds shutdown_wait = kShutdownWait;  // Shutdown's wait after starting the close call.
  std::function<Inventory()> inventory;                     // Null: GatherInventory.
  std::chrono::milliseconds inventory_refresh = kInventoryRefresh;
};

class Transport final : public tools::ShutdownHook {
 public:
  // Initialises the gateway client from `config` and the host metadata and makes the client run Start
  // on every new connection. Errors: kErrEndpointFormat; the port parse error ("parse port ..."); the
  // client's own refusal ("vpcId can not be blank", "dup init", ...) unchanged.
  static tools::Result<std::unique_ptr<Transport>> New(const config::TransportConfig& config,
                                                       TransportOptions options = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  // Stops new-connection handshakes, waits for one in progress and for the close call.
  ~Transport() override;

  // The connect handshake: on success Cid holds the server's connection id. Errors: the call's error;
  // "connect server failed, <server error>"; kErrResponseIsError for a success without an object result;
  // kErrNoCid for an object result without a non-empty string "cid". A failure leaves Cid unchanged.
  tools::Result<Transport*> Start();

  // One call to the server (see RequestInvoker); sets the "rid" header of `request`.
  tools::Result<Response> Invoke(const Uri& uri, Request& request);
  // The same for a request its caller encoded (see EncodedRequest).
  tools::Result<Response> InvokeEncoded(const Uri& uri, EncodedRequest request);

  // Serves the server's calls named `name` with `handler`, and in debug mode also a command "/<name>" on
  // the diagnostics router (a JSON POST whose body is the request document; the reply: the response
  // document).
  // A name already taken keeps its first handler.
  void RegisterHandler(const std::string& name, std::shared_ptr<ZgwRequestHandler> handler);

  // Sends the close call from a task of its own and returns after the shutdown wait, whatever the call
  // does. Never fails.
  tools::Result<void> Shutdown() override;
  // Only logs; the connections stay.
  tools::Result<void> Stop();

  // The host metadata the transport reads (and whose Cid it writes).
  meta::Meta& info() const { return info_; }
  const config::TransportConfig& config() const { return config_; }

 private:
  struct Gate;

  Transport(const config::TransportConfig& config, const TransportOptions& options,
            gateway::ZgwClient& client);
  tools::Result<void> connect();
  // `response` of a call to `uri`, counted in the call metrics.
  static tools::Result<Response> counted(const Uri& uri, tools::Result<Response> response);
  tools::Result<void> handleConnectResponse(const Response& response);
  // The cached inventory, gathered first when it is missing or older than the refresh interval.
  Inventory inventory();
  void closeCall();

  gateway::ZgwClient& client_;
  meta::Meta& info_;
  diag::Router& router_;
  ZgwClientRequestInvoker invoker_;
  const config::TransportConfig config_;
  const std::chrono::milliseconds shutdown_wait_;
  const std::function<Inventory()> gather_;
  const std::chrono::milliseconds inventory_refresh_;

  // Guards the cache below; held while gathering, so overlapping handshakes gather once.
  std::mutex inventory_mu_;
  std::optional<Inventory> inventory_;
  std::chrono::steady_clock::time_point inventory_at_;
  gateway::LogThrottle failure_log_;  // "Connection to server failed".

  std::mutex mutex_;  // Guards handlers_.
  std::map<std::string, std::shared_ptr<ZgwRequestHandler>> handlers_;

  std::shared_ptr<Gate> gate_;  // Lets the client's new-connection tasks reach this transport.
  tools::TaskGroup tasks_;      // Last: the close calls, joined first.
};

namespace internal {

// Host and port of "host:port", split at the first ":"; the port a decimal number from 1 to 65535.
tools::Result<std::pair<std::string, uint32_t>> SplitEndpoint(std::string_view endpoint);

}  // namespace internal
}  // namespace ozmo::transport
