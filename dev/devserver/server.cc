#include "devserver/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "devserver/control.h"
#include "devserver/faults.h"
#include "devserver/handlers.h"
#include "devserver/net.h"
#include "devserver/objects.h"
#include "devserver/recorder.h"
#include "devserver/shipping.h"
#include "devserver/webview.h"
#include "gateway/protocol.h"
#include "tools/stack.h"
#include "tools/text.h"
#include "tools/uuid.h"

namespace ozmo::devserver {

namespace {

using gateway::ZgwMessage;
using nlohmann::json;

// Bounds how long a peer that stalls in the handshake can hold a reader thread and a place in the
// connection count.
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
// Also used for the request CallAgent writes. That write has its own budget: the caller's timeout
// starts counting only once the write has returned.
constexpr auto kReplyWriteLimit = std::chrono::seconds(10);
// Where long texts are cut in the lines for people.
constexpr size_t kPrintLimit = 400;
constexpr std::string_view kServerName = "ozmo";
constexpr std::string_view kProcessFlag = "OZMO_AGENT";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Monotonic, so a change of the wall clock cannot reorder the activity times CallAgent compares.
// The value means nothing outside this process; times that are reported come from unixNow.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string clockText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
  return buf;
}

std::string cut(std::string_view text) {
  // The limit counts bytes, not characters. A text of exactly 400 bytes is returned whole; one of
  // 401 becomes its first 400 bytes followed by "... (401 bytes)".
  if (text.size() <= kPrintLimit) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, kPrintLimit), text.size());
}

std::string paramsText(const StringMap& params) {
  std::string out;
  // Each pair brings its own leading space, so the result can be appended straight to a handler
  // name and an empty map adds nothing.
  for (const auto& [key, value] : params) out += fmt::format(" {}={}", key, tools::QuoteString(value));
  return out;
}

// A server call waiting for its reply. Guarded by Impl::mu_.
struct Waiter {
  // The condition CallAgent sleeps on. It is set under the lock together with `reply` or `error`,
  // by whoever also takes the waiter out of its connection's map.
  bool done = false;
  ZgwMessage reply;
  std::string error;  // Set instead of a reply when the call cannot be answered any more.
};

// Shared between the server's list and any CallAgent in progress, while the reader thread holds
// only a raw pointer. The list entry must therefore outlive the reader: reap and Stop both join
// the thread before they let go of theirs.
struct Connection {
  Connection(uint32_t id, Fd fd, TlsContext* tls)
      : id(id), peer(PeerName(fd.get())), opened(unixNow()), stream(std::move(fd), tls) {}

  // Constant after construction.
  const uint32_t id;
  const std::string peer;
  const int64_t opened;

  // Must stay declared after `peer`: members initialise in declaration order, and PeerName has to
  // read the descriptor before it is moved into the stream.
  Stream stream;
  std::atomic<bool> done{false};  // Set by the reader as its last step.
  std::string drop_reason;        // Used by the reader only: why the server ends the connection.

  // Guarded by Impl::mu_: what the agent's message headers say, and the calls waiting on this connection.
  bool identified = false;
  // Covers the time between the reader's end and the next reap, when the connection is still
  // listed but must no longer be chosen for calls or shown in the status.
  bool closed = false;
  std::string vpc_id;
  uint64_t client_ip = 0;
  std::string process_flag;
  uint32_t slot = 0;
  std::string cid;
  // Decides which connection a call takes when several match: the one heard from most recently.
  int64_t last_seen_ms = 0;
  uint64_t messages = 0;
  // Keyed by request id. An entry leaves when its reply arrives, when its caller gives up, or when
  // the connection or the server ends.
  std::map<uint64_t, std::shared_ptr<Waiter>> waiters;

  std::jthread reader;  // Last: joined first.
};

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, std::ostream& out) : options(std::move(options)), out(out) {}

  void print(const std::string& text, bool always = false);
  void acceptLoop();
  void reap();
  void accept();
  void serve(Connection& c);
  // False when the connection must close.
  bool dispatch(Connection& c, ZgwMessage& msg);
  bool serveCall(Connection& c, ZgwMessage& msg);
  void deliverReply(Connection& c, ZgwMessage& msg);
  bool reply(Connection& c, ZgwMessage& msg, std::string_view what);
  // Waits out the fault switch's delay of one answer; a change of the switch is seen at once.
  void delayAnswer();
  AgentStats& agent(const std::string& cid, const ZgwMessage& msg, int64_t now);  // Caller holds mu.
  // Drops the offline agent seen longest ago, other than `keep`, while the table is over its bound.
  void boundAgents(const std::string& keep);  // Caller holds mu.

  const ServerOptions options;
  std::ostream& out;
  std::mutex out_mu;  // Serialises lines on `out`.

  // Set in Start, constant afterwards.
  std::unique_ptr<TlsContext> tls;
  std::unique_ptr<Recorder> recorder;
  Fd listen_fd;
  Fd wake_fd;  // An eventfd that turns readable once Stop begins.
  uint16_t port = 0;
  uint16_t control_port = 0;
  uint16_t objects_port = 0;
  uint16_t web_port = 0;
  bool started = false;

  std::atomic<bool> stopping{false};
  // Atomic because CallAgent draws its id before it takes `mu`. The first id handed out is 1.
  std::atomic<uint64_t> next_req_id{0};
  FaultSwitch faults;
  ShippingBook shipping;
  ViewBook view;

  mutable std::mutex mu;  // Guards the state below and the guarded members of every Connection.
  // Signalled when a Waiter is done, when the fault switch changes and when Stop begins.
  std::condition_variable cv;
  std::list<std::shared_ptr<Connection>> connections;
  // At most max_connections agents besides the one seen last: each online agent holds a connection, so
  // only offline ones are ever dropped.
  std::map<std::string, AgentStats> agents;
  uint64_t agent_touches = 0;
  uint32_t next_conn_id = 0;
  // Number of the last recorded request. It is drawn under `mu` but the record is written after
  // the lock is released, so records from different connections can reach the recorder out of
  // number order.
  uint64_t seq = 0;

  std::mutex stop_mu;  // Serialises Stop.
  std::unique_ptr<ControlServer> control;
  std::unique_ptr<ObjectStore> objects;
  std::unique_ptr<WebView> web;
  std::jthread acceptor;
};

void Server::Impl::print(const std::string& text, bool always) {
  // Quiet mode silences routine traffic; errors and start and stop notices pass `always` and still
  // appear.
  if (options.quiet && !always) return;
  std::lock_guard lock(out_mu);
  out << clockText() << " " << text << std::endl;
}

void Server::Impl::acceptLoop() {
  tools::SetThreadName("devsrv-accept");
  while (!stopping) {
    pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    // The one-second timeout lets reap run even when nobody connects. The wake descriptor is not
    // drained here, so once Stop writes to it poll returns at once, and the check of `stopping`
    // ends the loop.
    const int rc = ::poll(fds, 2, 1000);
    reap();
    if (stopping) break;
    if (rc > 0 && (fds[0].revents & POLLIN)) accept();
  }
}

void Server::Impl::reap() {
  std::list<std::shared_ptr<Connection>> finished;
  {
    // Finished connections are only moved aside under the lock; joining and destroying them
    // happens after it is released, so other threads are not held up. If a CallAgent still holds
    // one, it later destroys a Connection whose reader is already joined.
    std::lock_guard lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The readers have passed their last step, so these joins return at once.
  for (auto& c : finished) c->reader.join();
}

void Server::Impl::accept() {
  // Keeps accepting until accept4 fails, so a burst of connections is taken in one wakeup of the
  // poll loop.
  for (;;) {
    Fd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      // Nothing waiting, an interruption or a peer that gave up early are all normal. Returning is
      // enough, because poll reports the listener again if connections remain.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
      print(tools::ErrnoError("accept", errno).text(), true);
      // Out of descriptors or similar: pause rather than spin on a listener that stays readable.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      // The list may still hold connections that have ended but were not reaped, and they count
      // too. With a limit of 2 and two entries listed, a third peer is refused and the loop goes
      // on to the next one.
      if (connections.size() >= options.max_connections) {
        print(fmt::format("refused a connection from {}: {} connections are open", PeerName(fd.get()),
                          connections.size()),
              true);
        continue;
      }
      c = std::make_shared<Connection>(++next_conn_id, std::move(fd), tls.get());
      connections.push_back(c);
    }
    // Assigned after the connection is already listed. This is sound because the other users of
    // `reader` cannot run in between: reap runs on this same thread, and Stop joins this thread
    // before it takes the list.
    c->reader = std::jthread([this, raw = c.get()] { serve(*raw); });
  }
}

void Server::Impl::serve(Connection& c) {
  tools::SetThreadName("devsrv-conn");
  print(fmt::format("conn {} open from {}{}", c.id, c.peer, tls ? " (TLS)" : ""));
  std::string why;
  // Done on the reader thread rather than in accept, so a slow peer delays only itself.
  if (auto ok = c.stream.Handshake(kHandshakeLimit); !ok) {
    why = ok.error().text();
  } else {
    gateway::BufferedReader reader(&c.stream);
    for (;;) {
      // A fresh message for each round, since handling may move its contents away to a waiting
      // caller.
      ZgwMessage msg;
      auto ok = msg.Decode(reader);
      if (!ok) {
        // Stop interrupts the stream, which would show up here as a read error, so the stopping
        // flag is checked first to report the real cause.
        why = stopping                     ? std::string(kErrStopping)
              : gateway::IsEof(ok.error()) ? "closed by the agent"
                                           : ok.error().text();
        break;
      }
      bool keep = false;
      // An exception that escaped a thread's function would terminate the whole process.
      try {
        keep = dispatch(c, msg);
      } catch (const std::exception& e) {
        // Nothing the agent sends should get here; the connection ends, the server goes on.
        why = fmt::format("internal error: {}", e.what());
        break;
      }
      if (!keep) {
        // Whoever ends the connection on purpose sets a reason first; without one, the only
        // remaining cause is a failed write in reply.
        why = c.drop_reason.empty() ? "write failed" : c.drop_reason;
        break;
      }
    }
  }
  c.stream.Interrupt();
  uint64_t messages = 0;
  {
    std::lock_guard lock(mu);
    // Marked closed in the same locked section that fails the waiters. CallAgent checks `closed`
    // under this lock before it registers, so no call can be added after the sweep and then wait
    // for a reader that is gone.
    c.closed = true;
    messages = c.messages;
    for (auto& [req_id, waiter] : c.waiters) {
      waiter->error = std::string(kErrClosed);
      waiter->done = true;
    }
    c.waiters.clear();
  }
  cv.notify_all();
  print(fmt::format("conn {} closed ({}) after {} messages", c.id, why, messages));
  // Has to stay last: from here on the acceptor may join this thread and release the connection,
  // so `c` must not be touched afterwards.
  c.done = true;
}

AgentStats& Server::Impl::agent(const std::string& cid, const ZgwMessage& msg, int64_t now) {
  auto [it, fresh] = agents.try_emplace(cid);
  AgentStats& stats = it->second;
  if (fresh) {
    stats.cid = cid;
    stats.vpc_id = msg.ClientVpcId();
    stats.ip = DottedIp(msg.ClientIp());
    stats.first_seen = now;
  }
  stats.last_seen = now;
  stats.last_touch = ++agent_touches;
  if (fresh) boundAgents(cid);
  return stats;
}

void Server::Impl::boundAgents(const std::string& keep) {
  if (agents.size() <= options.max_connections) return;
  std::unordered_set<std::string_view> online;
  for (const auto& c : connections) {
    if (!c->closed && c->identified) online.insert(c->cid);
  }
  auto oldest = agents.end();
  for (auto it = agents.begin(); it != agents.end(); ++it) {
    if (it->first == keep || online.count(it->first) > 0) continue;
    if (oldest == agents.end() || it->second.last_touch < oldest->second.last_touch) oldest = it;
  }
  if (oldest != agents.end()) agents.erase(oldest);
}

bool Server::Impl::dispatch(Connection& c, ZgwMessage& msg) {
  const int64_t now = unixNow();
  {
    // Every message refreshes the connection's identity, whatever its type. CallAgent copies these
    // values into its requests, so a server call carries what the agent's latest message said.
    std::lock_guard lock(mu);
    c.identified = true;
    c.vpc_id = msg.ClientVpcId();
    c.client_ip = msg.ClientIp();
    c.process_flag = msg.ClientProcessFlag();
    c.slot = msg.ConnectionId();
    c.cid = CidFor(c.vpc_id, DottedIp(c.client_ip));
    c.last_seen_ms = steadyMs();
    ++c.messages;
  }
  const uint8_t type = msg.MessageType();
  const uint8_t direction = msg.MessageDirection();
  // Type and direction together pick the path. The return value says only whether the connection
  // may go on; messages that fit no path are logged and dropped without ending it.
  if (type == gateway::kMessageTypeCall && direction == gateway::kDirectionRequest) return serveCall(c, msg);
  if (type == gateway::kMessageTypeCall && direction == gateway::kDirectionResponse) {
    deliverReply(c, msg);
    return true;
  }
  if (type == gateway::kMessageTypeHeartbeat && direction == gateway::kDirectionRequest) {
    uint64_t count = 0;
    {
      std::lock_guard lock(mu);
      count = ++agent(c.cid, msg, now).gateway_heartbeats;
    }
    print(fmt::format("conn {} gateway heartbeat #{} (slot {}) echoed", c.id, count, msg.ConnectionId()));
    // The echo is the received message itself with only its direction changed, so the body and the
    // other header fields go back as they came.
    msg.SetMessageDirection(gateway::kDirectionResponse);
    return reply(c, msg, "gateway heartbeat echo");
  }
  // Needs no answer, but has already refreshed the connection's activity time above.
  if (type == gateway::kMessageTypeHeartbeat && direction == gateway::kDirectionResponse) return true;
  print(fmt::format("conn {} dropped a message of type {} direction {} handler {}", c.id, type, direction,
                    tools::QuoteString(msg.HandlerName())));
  return true;
}

bool Server::Impl::serveCall(Connection& c, ZgwMessage& msg) {
  const std::string handler = msg.HandlerName();
  auto parsed = ParseRequest(msg.Body());
  const AgentRequest request = parsed ? *parsed : AgentRequest{};
  const std::string cid = CidOfCall(handler, request, msg.ClientVpcId(), DottedIp(msg.ClientIp()));
  const int64_t now = unixNow();
  const FaultAction action = faults.Decide(handler);
  const bool new_cid = faults.NewCid();
  Outcome outcome;
  uint64_t number = 0;
  {
    std::lock_guard lock(mu);
    AgentStats& stats = agent(cid, msg, now);
    ++stats.requests;
    stats.last_handler = handler;
    if (action == FaultAction::kRefuse) {
      outcome = RefusedCall();
    } else if (action == FaultAction::kHold) {
      outcome.summary = "held unanswered (fault)";
    } else if (action == FaultAction::kDrop) {
      outcome.summary = "connection dropped (fault)";
    } else if (!IsKnownHandler(handler)) {
      outcome = UnknownHandler();
    } else if (!parsed) {
      outcome = UndecodableCall(parsed.error().text());
    } else {
      outcome = ServeAgentCall(handler, request, stats, new_cid);
    }
    number = ++seq;
  }
  // The lines reach the disk before the agent hears they were taken.
  bool lines_taken = false;
  if (!outcome.lines_file.empty()) {
    if (auto ok = recorder->Lines(outcome.lines_file, outcome.lines); !ok) {
      outcome.code = kCodeServerError;
      outcome.success = false;
      outcome.response = ResponseJson(kCodeServerError, false, ok.error().text(), nullptr);
      outcome.summary += fmt::format(" NOT RECORDED: {} -> code {}", ok.error().text(), kCodeServerError);
    } else {
      shipping.Add(outcome.did, outcome.lines_file, outcome.lines);
      view.AddLines(cid, outcome.lines_file, outcome.lines);
      lines_taken = true;
    }
  }
  // Taken but never answered: the agent cannot know the server has these lines and rightly sends them
  // again, so they are kept apart for whoever counts the repeats.
  auto unanswered = [&] {
    if (!lines_taken) return;
    shipping.AddUnanswered(outcome.did, outcome.lines_file, outcome.lines.size());
    if (auto ok = recorder->Lines(outcome.lines_file + std::string(kUnansweredInfix), outcome.lines); !ok) {
      print("cannot record unanswered lines: " + ok.error().text(), true);
    }
  };
  json record = {{"seq", number},
                 {"time", now},
                 {"connection", c.id},
                 {"peer", c.peer},
                 {"handler", handler},
                 {"reqId", msg.ReqId()},
                 {"outerReqId", msg.OuterReqId()},
                 {"cid", cid},
                 {"headers", request.headers},
                 {"summary", outcome.summary}};
  const bool answered = action != FaultAction::kHold && action != FaultAction::kDrop;
  if (!answered) {
    record["fault"] = action == FaultAction::kHold ? kFaultHold : kFaultDrop;
  } else if (outcome.handled) {
    record["code"] = outcome.code;
    record["success"] = outcome.success;
    if (action == FaultAction::kRefuse) record["fault"] = kFaultRefuse;
  } else {
    record["innerCode"] = gateway::kInnerCodeNoHandler;
  }
  if (!parsed) record["error"] = parsed.error().text();
  if (auto ok = recorder->Request(record, request.params); !ok) {
    print("cannot record a request: " + ok.error().text(), true);
  }
  print(fmt::format("conn {} {} {}", c.id, handler, outcome.summary));
  if (action == FaultAction::kHold) return true;
  if (action == FaultAction::kDrop) {
    c.drop_reason = "dropped by the fault switch";
    return false;
  }
  delayAnswer();
  if (stopping) {
    unanswered();
    c.drop_reason = std::string(kErrStopping);
    return false;
  }

  msg.SetMessageDirection(gateway::kDirectionResponse);
  if (outcome.handled) {
    msg.SetInnerCode(gateway::kInnerCodeSuccess);
    msg.SetInnerMsg(std::string(gateway::kDefaultInnerMsg));
    msg.SetBody(std::move(outcome.response));
  } else {
    // As the agent does for a name it has no handler for: the request's body goes back unchanged.
    msg.SetInnerCode(gateway::kInnerCodeNoHandler);
    msg.SetInnerMsg(std::string(kNoHandlerMsg));
  }
  if (reply(c, msg, "reply to " + handler)) return true;
  unanswered();
  return false;
}

// Sleeps on the connection's own reader thread, so later messages on the same connection wait as
// well, while other connections go on because the wait releases `mu`.
void Server::Impl::delayAnswer() {
  const auto begin = std::chrono::steady_clock::now();
  auto delay = faults.TakeDelay();
  std::unique_lock lock(mu);
  while (delay.count() > 0 && !stopping) {
    const uint64_t generation = faults.Generation();
    // The deadline counts from `begin`, not from the latest change. If a 5000 ms delay is changed
    // to 3000 ms after 2000 ms, the answer waits 1000 ms more; changed to 1000 ms, the deadline
    // has passed and it goes out at once.
    if (cv.wait_until(lock, begin + delay, [&] { return stopping || faults.Generation() != generation; })) {
      delay = faults.Delay();
    } else {
      return;
    }
  }
}

bool Server::Impl::reply(Connection& c, ZgwMessage& msg, std::string_view what) {
  auto encoded = msg.Encode();
  if (!encoded.ok) {
    print(fmt::format("conn {} cannot encode the {}", c.id, what), true);
    // Nothing was written, so the stream is still at a message boundary and the connection can
    // stay. A failed write may have stopped partway, which is why it ends the connection.
    return true;
  }
  if (auto ok = c.stream.Write(encoded.bytes, kReplyWriteLimit); !ok) {
    print(fmt::format("conn {} {} failed: {}", c.id, what, ok.error().text()), true);
    return false;
  }
  return true;
}

void Server::Impl::deliverReply(Connection& c, ZgwMessage& msg) {
  {
    std::lock_guard lock(mu);
    // The search covers only this connection, so a reply counts only where its call was sent. One
    // that comes after the caller's timeout finds no entry and is dropped below.
    auto it = c.waiters.find(msg.ReqId());
    if (it != c.waiters.end()) {
      it->second->reply = std::move(msg);
      it->second->done = true;
      c.waiters.erase(it);
      // Callers waiting for different replies and delayed answers all share this condition
      // variable, so waking a single thread could wake the wrong one.
      cv.notify_all();
      return;
    }
  }
  print(fmt::format("conn {} reply reqId={} handler {} matches no waiting call; dropped", c.id, msg.ReqId(),
                    tools::QuoteString(msg.HandlerName())));
}

Server::Server(ServerOptions options, std::ostream& out)
    : impl_(std::make_unique<Impl>(std::move(options), out)) {}

Server::~Server() { Stop(); }

uint16_t Server::port() const { return impl_->port; }
uint16_t Server::control_port() const { return impl_->control_port; }
uint16_t Server::objects_port() const { return impl_->objects_port; }
uint16_t Server::web_port() const { return impl_->web_port; }
const ViewBook& Server::View() const { return impl_->view; }

tools::Result<void> Server::Start() {
  Impl& s = *impl_;
  if (s.started) return tools::Fail("the server was started already");
  const ServerOptions& o = s.options;
  // True when exactly one of the two is given; both or neither is accepted.
  if (o.tls_cert.empty() != o.tls_key.empty()) return tools::Fail("--tls-cert and --tls-key go together");
  if (!o.tls_cert.empty()) {
    auto tls = TlsContext::Load(o.tls_cert, o.tls_key);
    if (!tls) return tools::Fail(tls.error());
    s.tls = std::move(*tls);
  }
  auto recorder = Recorder::Open(o.out_dir);
  if (!recorder) return tools::Fail(recorder.error());
  s.recorder = std::move(*recorder);
  // A TLS write to a peer that went away would otherwise end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto fd = Listen(o.host, o.port);
  if (!fd) return tools::Fail(fd.error());
  s.listen_fd = std::move(*fd);
  // Read back from the socket, since asking for port 0 makes the system choose one.
  s.port = LocalPort(s.listen_fd.get());
  s.wake_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.wake_fd.valid()) return tools::Fail(tools::ErrnoError("eventfd", errno));
  // Set before the steps below that can still fail. Stop does nothing on a server that was not
  // started, so this is what lets it end the acceptor after a late error return.
  s.started = true;
  s.acceptor = std::jthread([&s] { s.acceptLoop(); });
  // A negative port means no control endpoint. The upper bound is checked before the cast to 16
  // bits, which would otherwise turn 65537 into port 1.
  if (o.control_port >= 0) {
    if (o.control_port > 65535) return tools::Failf("control port {} is out of range", o.control_port);
    s.control = std::make_unique<ControlServer>(*this);
    auto port = s.control->Start(static_cast<uint16_t>(o.control_port));
    if (!port) return tools::Fail(port.error());
    s.control_port = *port;
  }
  if (!o.objects_dir.empty()) {
    s.objects =
        std::make_unique<ObjectStore>(o.objects_dir, [&s](const std::string& line) { s.print(line); });
    auto port = s.objects->Start(o.objects_port, o.objects_tls_cert, o.objects_tls_key);
    if (!port) return tools::Fail(port.error());
    s.objects_port = *port;
  }
  if (o.web_port >= 0) {
    if (o.web_port > 65535) return tools::Failf("web port {} is out of range", o.web_port);
    s.web = std::make_unique<WebView>(*this);
    auto port = s.web->Start(static_cast<uint16_t>(o.web_port));
    if (!port) return tools::Fail(port.error());
    s.web_port = *port;
  }
  const std::string gateway = fmt::format("{}:{}", o.host, s.port);
  const std::string control = s.control ? fmt::format("127.0.0.1:{}", s.control_port) : "none";
  json info = {{"gateway", gateway}, {"tls", s.tls != nullptr}, {"control", control}, {"pid", ::getpid()}};
  if (s.objects) {
    info["objects"] =
        fmt::format("{}://127.0.0.1:{}", o.objects_tls_cert.empty() ? "http" : "https", s.objects_port);
  }
  if (s.web) info["web"] = fmt::format("http://127.0.0.1:{}/", s.web_port);
  // The server is already running by now, so a failure to write this file is reported but does not
  // fail the start.
  if (auto ok = s.recorder->Info(info); !ok)
    s.print("cannot write the info file: " + ok.error().text(), true);
  s.print(fmt::format("ozmo-devserver listening on {} ({}), control on {}, output in {}", gateway,
                      s.tls ? "TLS" : "plain TCP", control, s.recorder->dir()),
          true);
  if (s.web) s.print(fmt::format("web view on http://127.0.0.1:{}/", s.web_port), true);
  return {};
}

void Server::Stop() {
  Impl& s = *impl_;
  // Held until shutdown is complete, so a second caller, such as the destructor, returns only
  // after the first has finished.
  std::lock_guard stop_lock(s.stop_mu);
  if (!s.started || s.stopping.exchange(true)) return;
  if (s.wake_fd.valid()) {
    const uint64_t one = 1;
    // The result can be ignored: if the write failed, the acceptor would still notice `stopping`
    // when its one-second poll times out.
    [[maybe_unused]] ssize_t n = ::write(s.wake_fd.get(), &one, sizeof(one));
  }
  // Calls waiting for agents give up first, so the control endpoint's workers can finish.
  {
    // `stopping` is already set and CallAgent checks it under this lock, so no new waiter can
    // appear after this sweep.
    std::lock_guard lock(s.mu);
    for (auto& c : s.connections) {
      for (auto& [req_id, waiter] : c->waiters) {
        waiter->error = std::string(kErrStopping);
        waiter->done = true;
      }
      c->waiters.clear();
    }
  }
  s.cv.notify_all();
  if (s.web) s.web->Stop();
  if (s.control) s.control->Stop();
  if (s.objects) s.objects->Stop();
  // Once the acceptor is gone nothing adds connections, so the swap below takes the complete set.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::list<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(s.mu);
    all.swap(s.connections);
  }
  // All streams are interrupted before any reader is joined, so the readers wind down together.
  // The joins must happen without `mu`, because each reader takes it on its way out.
  for (auto& c : all) c->stream.Interrupt();
  for (auto& c : all) {
    if (c->reader.joinable()) c->reader.join();
  }
  s.print("ozmo-devserver stopped", true);
}

tools::Result<std::string> Server::CallAgent(const std::string& handler, const StringMap& params,
                                             const std::string& cid, std::chrono::milliseconds timeout) {
  // Returns the raw body of the agent's reply, or a text saying why there is none. An empty `cid`
  // means any identified agent.
  Impl& s = *impl_;
  std::shared_ptr<Connection> conn;
  std::string conn_cid;  // The host the call goes to, read under the lock.
  auto waiter = std::make_shared<Waiter>();
  ZgwMessage msg;
  const uint64_t req_id = ++s.next_req_id;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping || !s.started) return tools::Fail(std::string(kErrStopping));
    // A cid handed out under the new-cid fault names its host too.
    std::string host = cid;
    for (const auto& [key, a] : s.agents) {
      // Translates a handed-out cid back to the key its host is stored under. If no agent was
      // given this cid, the text is used as it stands.
      if (!cid.empty() && a.given_cid == cid) host = key;
    }
    for (const auto& c : s.connections) {
      if (c->closed || !c->identified || (!host.empty() && c->cid != host)) continue;
      // The most recently active connection wins, and on equal times the newer one: of connections
      // 3 and 5, both last heard from at the same millisecond, 5 is used.
      if (!conn || c->last_seen_ms > conn->last_seen_ms ||
          (c->last_seen_ms == conn->last_seen_ms && c->id > conn->id)) {
        conn = c;
      }
    }
    if (!conn) {
      return cid.empty() ? tools::Fail(std::string(kErrNoAgent))
                         : tools::Failf("{} {}", kErrNoSuchAgent, cid);
    }
    conn_cid = conn->cid;
    msg.SetReqId(req_id);
    msg.SetMessageType(gateway::kMessageTypeCall);
    msg.SetMessageDirection(gateway::kDirectionRequest);
    msg.SetClientIp(conn->client_ip);
    msg.SetClientVpcId(conn->vpc_id);
    msg.SetClientProcessFlag(conn->process_flag.empty() ? std::string(kProcessFlag) : conn->process_flag);
    msg.SetConnectionId(conn->slot);
    // Registered before the request is written, because the reply can arrive on the reader thread
    // before the write here has returned.
    conn->waiters[req_id] = waiter;
  }
  const std::string rid = tools::GetUUID();
  msg.SetServerName(std::string(kServerName));
  msg.SetHandlerName(handler);
  // Fitted to the 32-bit header field: a negative timeout becomes 0 and anything above 4294967295
  // ms becomes that maximum. The wait below uses the caller's value unclamped.
  msg.SetTimeoutMs(static_cast<uint32_t>(std::clamp<int64_t>(timeout.count(), 0, UINT32_MAX)));
  msg.SetOuterReqId(rid);
  msg.SetVersion(gateway::kVersionPlain);
  msg.SetBody(ServerRequestJson(params, rid));

  // For calls that fail before the wait begins; without it the entry would stay until the
  // connection ends.
  auto forget = [&] {
    std::lock_guard lock(s.mu);
    conn->waiters.erase(req_id);
  };
  // Every call that went out is noted for the web view with its answer or the reason there is none.
  auto note = [&](tools::Result<std::string> result) {
    s.view.AddCall(conn_cid, unixNow(), handler, params, result.has_value(),
                   result ? *result : result.error().text());
    return result;
  };
  s.print(
      fmt::format("conn {} <- {}{} (server call reqId={})", conn->id, handler, paramsText(params), req_id));
  auto encoded = msg.Encode();
  if (!encoded.ok) {
    forget();
    // Not passed to `note`, since this call did not go out.
    return tools::Fail("cannot encode the call");
  }
  if (auto ok = conn->stream.Write(encoded.bytes, kReplyWriteLimit); !ok) {
    forget();
    return note(tools::Failf("write to conn {}: {}", conn->id, ok.error().text()));
  }
  ZgwMessage reply;
  {
    std::unique_lock lock(s.mu);
    // The condition is tested before sleeping, so a reply that arrived during the write is picked
    // up at once, and stray wakeups do not end the wait.
    if (!s.cv.wait_for(lock, timeout, [&] { return waiter->done; })) {
      conn->waiters.erase(req_id);
      lock.unlock();
      s.print(fmt::format("conn {} {} got no reply within {} ms", conn->id, handler, timeout.count()));
      return note(tools::Failf("{} {} ms", kErrNoReply, timeout.count()));
    }
    if (!waiter->error.empty()) {
      // The lock is released before noting the result, so the view's bookkeeping and the output do
      // not run under `mu`.
      lock.unlock();
      return note(tools::Fail(waiter->error));
    }
    reply = std::move(waiter->reply);
  }
  // Only the gateway's inner code is judged here. An agent's own error code inside the body still
  // counts as a successful call, and the caller has to read it there.
  if (reply.InnerCode() != gateway::kInnerCodeSuccess) {
    s.print(fmt::format("conn {} {} answered inner code {}: {}", conn->id, handler, reply.InnerCode(),
                        reply.InnerMsg()));
    return note(tools::Failf("{} {}: {}", kErrInnerCode, reply.InnerCode(), reply.InnerMsg()));
  }
  s.print(fmt::format("conn {} {} reply {}", conn->id, handler, cut(reply.Body())));
  return note(reply.Body());
}

json Server::Status() const {
  const Impl& s = *impl_;
  json agents = json::array();
  json connections = json::array();
  // Held for the whole snapshot, so the agents and the connections listed under them agree. The
  // shipping book and the fault switch are read under it too, so their methods must not take `mu`.
  std::lock_guard lock(s.mu);
  for (const auto& [cid, a] : s.agents) {
    json conns = json::array();
    for (const auto& c : s.connections) {
      // An agent whose connections have all closed is still listed, with an empty array here.
      if (!c->closed && c->cid == cid) conns.push_back(c->id);
    }
    agents.push_back({{"cid", cid},
                      {"vpcId", a.vpc_id},
                      {"ip", a.ip},
                      {"pid", a.pid},
                      {"version", a.version},
                      {"host", a.host},
                      {"connections", conns},
                      {"handshakes", a.handshakes},
                      {"heartbeats", a.heartbeats},
                      {"gatewayHeartbeats", a.gateway_heartbeats},
                      {"requests", a.requests},
                      {"events", a.events},
                      {"lines", a.lines},
                      {"givenCid", a.given_cid},
                      {"lastEvent", a.last_event},
                      {"lastHandler", a.last_handler},
                      {"firstSeen", a.first_seen},
                      {"lastSeen", a.last_seen},
                      {"lastHeartbeat", a.last_heartbeat}});
  }
  for (const auto& c : s.connections) {
    if (c->closed) continue;
    connections.push_back({{"id", c->id},
                           {"peer", c->peer},
                           {"cid", c->identified ? c->cid : ""},
                           {"slot", c->slot},
                           {"messages", c->messages},
                           {"opened", c->opened}});
  }
  return {{"gateway", fmt::format("{}:{}", s.options.host, s.port)},
          {"tls", s.tls != nullptr},
          {"out", s.options.out_dir},
          {"agents", agents},
          {"connections", connections},
          {"shipping", s.shipping.Json()},
          {"faults", s.faults.State()}};
}

json Server::Shipping() const { return impl_->shipping.Json(); }

json Server::Faults() const { return impl_->faults.State(); }

json Server::SetFault(const FaultCommand& command) {
  Impl& s = *impl_;
  // The brief lock of `mu` between this and the notification closes a gap: delayAnswer might have
  // tested its condition but not yet be asleep, and would then miss the wakeup and sit out the old
  // delay.
  s.faults.Apply(command);
  { std::lock_guard lock(s.mu); }
  s.cv.notify_all();
  s.print(
      fmt::format("fault switch: {} -> {}", DumpLine(FaultCommandJson(command)), DumpLine(s.faults.State())),
      true);
  return s.faults.State();
}

}  // namespace ozmo::devserver
