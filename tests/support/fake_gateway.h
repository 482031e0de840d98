// A gateway server for tests, on 127.0.0.1 and a free port, plain TCP or TLS. It decodes every message the
// agent sends, keeps them for the test to look at, and answers each as the test's responder says: reply
// (at once or later), stay silent, close the connection, or send raw bytes. The test can also push
// messages (server calls, heartbeats) or garbage to a connection and close it.
//
// Thread-safety: every operation is safe from any thread. Each accepted connection runs on its own thread
// that alone reads and writes its socket; the responder runs there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/protocol.h"

namespace ozmo::testsupport {

class FakeGateway {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;  // PEM, for TLS.
    std::string key_file;
    // TLS only: accept the TCP connection but never answer the handshake, like a blocked peer.
    bool stall_handshake = false;
  };

  // What to do with one message from the agent.
  struct Action {
    enum class Kind { kSilent, kReply, kClose, kRaw };
    Kind kind = Kind::kSilent;
    gateway::ZgwMessage reply;  // kReply.
    std::string raw;            // kRaw: sent as they are.
    bool close_after = false;   // kRaw: close the connection after sending.
    std::chrono::milliseconds delay{0};

    static Action Silent() { return {}; }
    static Action Reply(gateway::ZgwMessage m, std::chrono::milliseconds delay = {}) {
      Action a;
      a.kind = Kind::kReply;
      a.reply = std::move(m);
      a.delay = delay;
      return a;
    }
    static Action Close() {
      Action a;
      a.kind = Kind::kClose;
      return a;
    }
    static Action Raw(std::string bytes, bool close_after) {
      Action a;
      a.kind = Kind::kRaw;
      a.raw = std::move(bytes);
      a.close_after = close_after;
      return a;
    }
  };

  // `conn` is the accepted connection's number (0, 1, ... in order of acceptance).
  using Responder = std::function<Action(int conn, const gateway::ZgwMessage& message)>;

  struct Received {
    int conn;
    gateway::ZgwMessage message;
  };

  // The request turned into its reply: direction 2, `body`, `code` and `msg`; every other field kept.
  static gateway::ZgwMessage ReplyTo(const gateway::ZgwMessage& request, std::string body, uint32_t code = 0,
                                     std::string msg = "ok");
  // The default responder: calls get their own body back with code 0, heartbeats their echo, the rest
  // nothing.
  static Action EchoResponder(int conn, const gateway::ZgwMessage& message);

  explicit FakeGateway(Options options);
  FakeGateway() : FakeGateway(Options{}) {}
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;
  ~FakeGateway();

  uint16_t port() const { return port_; }
  void SetResponder(Responder responder);

  std::vector<Received> received() const;
  // Messages of one type and direction.
  std::vector<Received> received(uint8_t type, uint8_t direction) const;
  // How many there are, without copying them.
  size_t count(uint8_t type, uint8_t direction) const;
  // Forgets the messages received so far, for tests that measure memory after a flood.
  void ClearReceived();
  int accepted() const;
  int open() const;

  // Waits up to `timeout` for `pred`, which is checked after every event (a message, a connection
  // accepted or closed). True when it held. The default leaves room for sanitizers on a loaded machine.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;

  // Queue output on connection `conn`; false when it is not open.
  bool Send(int conn, const gateway::ZgwMessage& message);
  bool SendRaw(int conn, std::string bytes);
  bool CloseConnection(int conn);
  // Stops (or resumes) reading connection `conn`, like a peer that no longer reads: what the agent sends
  // piles up in the socket buffers until it can write no more. False when it is not open.
  bool PauseReading(int conn, bool paused);

  struct Conn;

 private:
  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& conn);
  bool enqueue(int conn, std::function<bool(Conn&)> op);
  void notifyEvent();

  const Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};   // Wakes the accept loop at shutdown.
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of the header.

  mutable std::mutex mu_;  // Guards the state below.
  mutable std::condition_variable event_;
  Responder responder_;
  std::vector<Received> received_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int open_ = 0;
  bool stopping_ = false;

  std::thread acceptor_;  // Last.
};

}  // namespace ozmo::testsupport
