// The development management server. It speaks the gateway protocol to agents on one port (plain TCP or
// TLS), answers their calls as the management server would, writes what they send to an output directory
// (see recorder.h), prints one line per call for a person, echoes gateway heartbeats, and sends server
// calls (ping, switch, upgrade) to a connected agent on request, from the code (CallAgent) or from a
// second invocation of the program through the control endpoint on 127.0.0.1 (control.h).
//
// Thread-safety: every member may be called from any thread. Stop (and the destructor) ends and joins
// every thread the server started: the acceptor, one reader per connection and the control endpoint's.
// Stop makes calls of CallAgent in progress return; the server must not be destroyed before they have.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "devserver/faults.h"
#include "devserver/records.h"
#include "devserver/view_book.h"
#include "tools/result.h"

namespace ozmo::devserver {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr uint16_t kDefaultPort = 19528;
inline constexpr int kDefaultControlPort = 19529;
inline constexpr int kDefaultWebPort = 19531;
inline constexpr std::string_view kDefaultOutDir = "devserver-out";
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{10000};
// Connections beyond this many at once are closed on arrival, unless --max-connections says otherwise.
inline constexpr size_t kDefaultMaxConnections = 64;
// A fleet of agents on one machine holds two connections each.
inline constexpr size_t kMaxMaxConnections = 10000;

// Error texts of CallAgent (the start of the text where more follows).
inline constexpr std::string_view kErrNoAgent = "no agent connected";
inline constexpr std::string_view kErrNoSuchAgent = "no connected agent has cid";
inline constexpr std::string_view kErrNoReply = "no reply from the agent within";
inline constexpr std::string_view kErrClosed = "the connection closed before the reply";
inline constexpr std::string_view kErrStopping = "the server is stopping";
inline constexpr std::string_view kErrInnerCode = "the agent answered inner code";

// The HTTP status the control endpoint and the web view answer for a failed CallAgent: 503 when there is no
// agent to ask, 504 when it did not answer in time, 502 for every other failure.
inline int HttpStatusForCallError(std::string_view error) {
  auto starts = [error](std::string_view prefix) { return error.substr(0, prefix.size()) == prefix; };
  if (starts(kErrNoAgent) || starts(kErrNoSuchAgent) || starts(kErrStopping)) return 503;
  if (starts(kErrNoReply)) return 504;
  return 502;
}

struct ServerOptions {
  std::string host{kDefaultHost};  // Where agents connect.
  uint16_t port = kDefaultPort;    // 0 takes a free port.
  // The control endpoint, always on 127.0.0.1; 0 takes a free port, -1 serves none.
  int control_port = kDefaultControlPort;
  std::string out_dir{kDefaultOutDir};
  // PEM files; both set for TLS, both empty for plain TCP.
  std::string tls_cert;
  std::string tls_key;
  bool quiet = false;  // Only the start line and failures on the output, no line per call.
  // The object store (objects.h): files under objects_dir by key on 127.0.0.1:objects_port (0 takes a
  // free port), HTTPS when both PEM files are set. Empty objects_dir: no object store.
  std::string objects_dir;
  uint16_t objects_port = 19530;  // kDefaultObjectsPort.
  std::string objects_tls_cert;
  std::string objects_tls_key;
  // The web view (webview.h), always on 127.0.0.1; 0 takes a free port, -1 serves none.
  int web_port = -1;
  size_t max_connections = kDefaultMaxConnections;  // Served at once; more are closed on arrival.
};

class Server {
 public:
  // `out` takes the lines for people and must outlive the server.
  Server(ServerOptions options, std::ostream& out);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads TLS, opens the output directory, binds both ports and starts serving. Call once.
  tools::Result<void> Start();
  // Closes every connection and joins every thread; later calls do nothing.
  void Stop();

  // The bound ports, valid after Start (control_port 0 when there is no control endpoint).
  uint16_t port() const;
  uint16_t control_port() const;
  // The object store's port, 0 when there is none.
  uint16_t objects_port() const;
  // The web view's port, 0 when there is none.
  uint16_t web_port() const;

  // Sends the server call `handler` with `params` to the connected agent with `cid` (when empty, the
  // agent that spoke last) on the connection it used last, and waits up to `timeout` for the reply. Gives
  // the reply body, the agent's Response document; an error starting with one of the kErr texts when
  // there is no such agent, no reply in time, the connection closed, the server stops, or the agent
  // answered with a non-zero inner code.
  tools::Result<std::string> CallAgent(const std::string& handler, const StringMap& params,
                                       const std::string& cid, std::chrono::milliseconds timeout);

  // The agents seen since start with their counts, the open connections, the shipped lines (Shipping)
  // and the fault switch (Faults).
  nlohmann::json Status() const;
  // The ShippingBook of the lines taken since start, as JSON.
  nlohmann::json Shipping() const;

  // The web view's records of each agent: sar figures, processes and connections, server calls.
  const ViewBook& View() const;

  // The state of the fault switch (FaultSwitch::State).
  nlohmann::json Faults() const;
  // Changes the fault switch; gives its new state. Answers being delayed see the change at once.
  nlohmann::json SetFault(const FaultCommand& command);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ozmo::devserver
