/*
 * Plays the server side of the message protocol on a loopback port, so tests can inspect what a
 * client sends and script the answers. The acceptor gives each connection a thread running serve,
 * which does all reading and writing on that socket. Other threads queue operations under Conn::mu
 * and wake it through a pipe. Decoded messages are stored in received_ and passed to the
 * responder, whose Action runs at once or after a delay. mu_ guards the lists, the responder and
 * the open count, and event_ wakes WaitFor.
 */
#include "support/fake_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string_view>

#include "gateway/bufio.h"

namespace ozmo::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

void die(const char* what) {
  std::perror(what);
  std::abort();
}

uint32_t be32(std::string_view b, size_t at) {
  // The casts to unsigned char stop bytes from 0x80 up being sign-extended into the higher bits.
  // The caller must have checked that four bytes are there.
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// The length of the whole message at the start of `b`, or nothing while it has not all arrived.
std::optional<size_t> frameLength(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  // Lengths come from the peer as 32-bit values; summing them in 64 bits keeps the position from
  // wrapping.
  const uint64_t body = be32(b, 0);
  uint64_t pos = 23;  // The clientVpcId length.
  // Steps over one length-prefixed string. Only the four length bytes must be present: a length of
  // 7 at position 23 moves to 34 even if the text has not arrived, which a later size check
  // catches.
  auto str = [&]() -> bool {
    if (b.size() < pos + 4) return false;
    pos += 4 + uint64_t{be32(b, pos)};
    return true;
  };
  // vpcId, serverName, timeoutMs, processFlag, innerCode, innerMsg, connectionId, handlerName, outerReqId.
  if (!str() || !str()) return std::nullopt;
  pos += 4;
  if (!str()) return std::nullopt;
  pos += 4;
  if (!str()) return std::nullopt;
  pos += 4;
  if (!str() || !str()) return std::nullopt;
  // With all six strings empty the fixed parts come to 23 + 24 + 12 + 4 = 63 bytes, so a body of 5
  // gives a frame of 68.
  pos += 4 + body;  // version, body
  if (b.size() < pos) return std::nullopt;
  return static_cast<size_t>(pos);
}

}  // namespace

// One accepted connection. Its serving thread frees ssl and closes fd; the gateway's destructor
// closes the wake pipe after joining, so the pipe stays usable for wakers even when the socket is
// gone.
struct FakeGateway::Conn {
  int id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::mutex mu;  // Guards ops and closed.
  // Run on the serving thread; an operation that returns false ends the connection.
  std::vector<std::function<bool(Conn&)>> ops;
  bool closed = false;
  std::thread thread;

  // Reads what is there; false at the end of the stream or on an error.
  bool readSome(std::string& in) {
    char buf[16384];
    // Reads until nothing is left, so one call may append data and still return false because the
    // stream ended right behind it.
    for (;;) {
      if (ssl) {
        const int r = SSL_read(ssl, buf, sizeof(buf));
        if (r > 0) {
          in.append(buf, static_cast<size_t>(r));
          continue;
        }
        const int err = SSL_get_error(ssl, r);
        // SSL_get_error looks at the thread's error queue, so the queue is emptied after each
        // failure to keep an old entry from distorting the next result.
        ERR_clear_error();
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
      const ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) {
        in.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // A result of 0 is the peer's orderly close and counts as the end.
      return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Sends all bytes over the non-blocking socket, polling whenever it takes no more. False on an
  // error, a stop or the deadline. Nothing is read from this connection meanwhile.
  bool writeAll(const std::string& bytes) {
    size_t off = 0;
    // Generous: an agent slowed down by a sanitizer on a busy machine still reads, only late.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (off < bytes.size()) {
      if (Clock::now() > deadline || stop.load()) return false;
      short want = POLLOUT;
      if (ssl) {
        const int r = SSL_write(ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
        if (r > 0) {
          off += static_cast<size_t>(r);
          continue;
        }
        const int err = SSL_get_error(ssl, r);
        ERR_clear_error();
        // TLS may have to read before it can go on writing, so the poll then waits for input
        // instead.
        if (err == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          return false;
        }
      } else {
        const ssize_t r = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
          off += static_cast<size_t>(r);
          continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      }
      // This poll does not watch the wake pipe; the 50 ms limit is what lets the loop notice stop
      // and the deadline.
      pollfd p{fd, want, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }

  bool handshake() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      const int r = SSL_accept(ssl);
      if (r == 1) return true;
      const int err = SSL_get_error(ssl, r);
      ERR_clear_error();
      short want = 0;
      if (err == SSL_ERROR_WANT_READ) want = POLLIN;
      if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      // want stays 0 for any error other than the two retry codes, which ends the handshake.
      if (want == 0 || Clock::now() > deadline || stop.load()) return false;
      pollfd p[2] = {{fd, want, 0}, {wake[0], POLLIN, 0}};
      ::poll(p, 2, 50);
    }
  }
};

gateway::ZgwMessage FakeGateway::ReplyTo(const gateway::ZgwMessage& request, std::string body, uint32_t code,
                                         std::string msg) {
  // Starting from a copy sends every field not set below back as it came in the request.
  gateway::ZgwMessage reply = request;
  reply.SetMessageDirection(gateway::kDirectionResponse);
  reply.SetBody(std::move(body));
  reply.SetInnerCode(code);
  reply.SetInnerMsg(std::move(msg));
  return reply;
}

FakeGateway::Action FakeGateway::EchoResponder(int, const gateway::ZgwMessage& m) {
  // Responses are not answered, so a client's reply to a request sent by the test cannot start an
  // endless exchange.
  if (m.MessageDirection() != gateway::kDirectionRequest) return Action::Silent();
  if (m.MessageType() == gateway::kMessageTypeCall || m.MessageType() == gateway::kMessageTypeHeartbeat) {
    return Action::Reply(ReplyTo(m, m.Body()));
  }
  return Action::Silent();
}

FakeGateway::FakeGateway(Options options) : options_(std::move(options)), responder_(EchoResponder) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_file(ctx, options_.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      std::abort();
    }
    // Partial writes let SSL_write report progress that writeAll adds to its offset; the other
    // mode allows a retry from a different buffer address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("bind");
  if (::listen(listen_fd_, 16) != 0) die("listen");
  // The port was left at 0, so the kernel picked a free one, which is read back here.
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe2");
  // Started last, because acceptLoop uses the listening socket, the pipe and the TLS context.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeGateway::~FakeGateway() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Set before the wake byte is written, so the acceptor finds the flag when its poll returns.
    stopping_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  // Joined before the list is copied, so no connection can be added afterwards.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    conns = conns_;
  }
  // Joined without holding mu_: serve takes that mutex to record messages and to lower open_, so
  // holding it here would deadlock.
  for (auto& c : conns) {
    c->stop.store(true);
    (void)!::write(c->wake[1], "x", 1);
    c->thread.join();
    ::close(c->wake[0]);
    ::close(c->wake[1]);
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakeGateway::SetResponder(Responder responder) {
  // Takes effect with the next recorded message; one for which serve has already copied the
  // responder still gets the old one.
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

std::vector<FakeGateway::Received> FakeGateway::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<FakeGateway::Received> FakeGateway::received(uint8_t type, uint8_t direction) const {
  std::vector<Received> out;
  // received() locks and returns a copy, so this filter must not hold mu_ itself.
  for (auto& r : received()) {
    if (r.message.MessageType() == type && r.message.MessageDirection() == direction) out.push_back(r);
  }
  return out;
}

size_t FakeGateway::count(uint8_t type, uint8_t direction) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : received_) {
    n += r.message.MessageType() == type && r.message.MessageDirection() == direction ? 1 : 0;
  }
  return n;
}

void FakeGateway::ClearReceived() {
  // Declared before the lock and so destroyed after it: the old messages are freed without holding
  // up other threads.
  std::vector<Received> gone;
  std::lock_guard lock(mu_);
  gone.swap(received_);
}

int FakeGateway::accepted() const {
  std::lock_guard lock(mu_);
  // Entries are never removed from conns_, so this counts connections since the start, closed ones
  // included, and an id stays a valid index.
  return static_cast<int>(conns_.size());
}

int FakeGateway::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool FakeGateway::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate runs unlocked so that it may call received() or count(), which take mu_. A
    // notification can slip by in that gap; the short wait below bounds the delay. It is tested at
    // least once, even with a zero timeout.
    lock.unlock();
    const bool ok = pred();
    lock.lock();
    if (ok) return true;
    // Short waits as well: a predicate may look at state outside the server.
    if (Clock::now() >= deadline) return false;
    event_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void FakeGateway::notifyEvent() { event_.notify_all(); }

// True means only that the operation was queued; it is dropped if the connection ends first.
bool FakeGateway::enqueue(int conn, std::function<bool(Conn&)> op) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (conn < 0 || conn >= static_cast<int>(conns_.size())) return false;
    c = conns_[conn];
  }
  {
    std::lock_guard lock(c->mu);
    // serve sets closed under the same mutex, so nothing is queued once the serving loop has
    // finished.
    if (c->closed) return false;
    c->ops.push_back(std::move(op));
  }
  (void)!::write(c->wake[1], "x", 1);
  return true;
}

bool FakeGateway::Send(int conn, const gateway::ZgwMessage& message) {
  auto encoded = message.Encode();
  if (!encoded.ok) return false;
  return SendRaw(conn, std::move(encoded.bytes));
}

bool FakeGateway::SendRaw(int conn, std::string bytes) {
  return enqueue(conn, [bytes = std::move(bytes)](Conn& c) { return c.writeAll(bytes); });
}

bool FakeGateway::CloseConnection(int conn) {
  // Takes its turn in the queue, so sends queued earlier go out before the close.
  return enqueue(conn, [](Conn&) { return false; });
}

bool FakeGateway::PauseReading(int conn, bool paused) {
  // Through the queue, so the loop polls again with the new setting.
  return enqueue(conn, [paused](Conn& c) {
    c.paused.store(paused);
    return true;
  });
}

void FakeGateway::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listening socket is non-blocking, so a client that vanished after the poll just leads to
    // another round.
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    // Non-blocking at both ends: serve can drain the pipe until it is empty, and a waker never
    // hangs on a full one, where a wake-up is already waiting.
    if (::pipe2(conn->wake, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe2");
    if (ssl_ctx_) {
      conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
      SSL_set_fd(conn->ssl, fd);
    }
    {
      std::lock_guard lock(mu_);
      conn->id = static_cast<int>(conns_.size());
      conns_.push_back(conn);
      ++open_;
      // The lambda holds its own shared_ptr, which keeps Conn alive for as long as the thread
      // runs.
      conn->thread = std::thread([this, conn] { serve(conn); });
    }
    notifyEvent();
  }
}

void FakeGateway::serve(const std::shared_ptr<Conn>& conn) {
  // Writes to a peer that has gone get EPIPE here instead of a SIGPIPE: the test process keeps the default
  // disposition, so a SIGPIPE raised by the agent's own writes would still show.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  Conn& c = *conn;
  bool ok = true;
  if (c.ssl) {
    // Accepts the connection but never answers the handshake; it stays open until the gateway is
    // destroyed.
    if (options_.stall_handshake) {
      while (!c.stop.load()) {
        pollfd p{c.wake[0], POLLIN, 0};
        ::poll(&p, 1, 100);
      }
      ok = false;
    } else {
      ok = c.handshake();
    }
  }
  std::string in;
  // Keyed by due time; actions due at the same moment keep the order in which they were added.
  std::multimap<Clock::time_point, std::function<bool(Conn&)>> timed;
  std::deque<std::function<bool(Conn&)>> pending;  // Queued by the test, in order.
  auto act = [&](Action a) {
    std::function<bool(Conn&)> op;
    switch (a.kind) {
      case Action::Kind::kSilent:
        return;
      case Action::Kind::kReply: {
        auto encoded = a.reply.Encode();
        op = [bytes = std::move(encoded.bytes)](Conn& c) { return c.writeAll(bytes); };
        break;
      }
      case Action::Kind::kClose:
        op = [](Conn&) { return false; };
        break;
      case Action::Kind::kRaw:
        // The bytes go out first; a false result then ends the connection, either by request or
        // because the write failed.
        op = [bytes = std::move(a.raw), close = a.close_after](Conn& c) {
          return c.writeAll(bytes) && !close;
        };
        break;
    }
    timed.emplace(Clock::now() + a.delay, std::move(op));
  };

  while (ok && !c.stop.load()) {
    // Due actions first: an action with no delay goes out before anything else is read.
    while (ok && !timed.empty() && timed.begin()->first <= Clock::now()) {
      auto op = std::move(timed.begin()->second);
      timed.erase(timed.begin());
      ok = op(c);
    }
    if (!ok) break;
    int timeout_ms = -1;
    if (!timed.empty()) {
      // Rounded up: an action due in 2.3 ms gives a wait of 3, where rounding down would wake too
      // early and then spin on a timeout of 0.
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(timed.begin()->first - Clock::now()).count());
      // The due time may have passed since the check above, and poll would take a negative timeout
      // as waiting for ever.
      if (timeout_ms < 0) timeout_ms = 0;
    }
    if (!pending.empty()) timeout_ms = 0;
    const bool paused = c.paused.load();
    // Data already inside the TLS session does not show on the socket.
    if (c.ssl && SSL_pending(c.ssl) > 0 && !paused) timeout_ms = 0;
    // poll ignores a negative descriptor, so a paused connection leaves its data in the socket
    // buffers while the wake pipe still works.
    pollfd p[2] = {{paused ? -1 : c.fd, POLLIN, 0}, {c.wake[0], POLLIN, 0}};
    ::poll(p, 2, timeout_ms);
    if (c.stop.load()) break;
    if (p[1].revents & POLLIN) {
      char drain[64];
      // Drained before ops is taken. enqueue adds its operation before writing the byte, so one
      // arriving after the drain leaves a byte for the next poll and is not lost.
      while (::read(c.wake[0], drain, sizeof(drain)) > 0) {
      }
      std::lock_guard lock(c.mu);
      for (auto& op : c.ops) pending.push_back(std::move(op));
      c.ops.clear();
    }
    // A few queued sends at a time, reading in between, as a server that floods the agent still reads.
    for (int n = 0; ok && n < 16 && !pending.empty(); ++n) {
      auto op = std::move(pending.front());
      pending.pop_front();
      ok = op(c);
    }
    if (!ok) break;
    // A hang-up or error also leads to a read, which is how the end of the stream is noticed.
    if (!paused && ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) || (c.ssl && SSL_pending(c.ssl) > 0))) {
      ok = c.readSome(in);
      // Frames that arrived whole are served even when the stream then ended. The consumed bytes are cut
      // off once: megabytes of small frames arrive at a time when the agent floods a stalled server.
      size_t used = 0;
      // Frames of 68 and 70 bytes followed by 10 bytes of a third leave used at 138, and those 10
      // bytes wait for the rest. If the stream has ended, whole frames are still recorded, but
      // replies scheduled for them are not sent.
      while (auto len = frameLength(std::string_view(in).substr(used))) {
        gateway::StringSource source(in.substr(used, *len));
        gateway::BufferedReader reader(&source);
        gateway::ZgwMessage message;
        used += *len;
        if (!message.Decode(reader)) {
          ok = false;
          break;
        }
        Responder responder;
        {
          std::lock_guard lock(mu_);
          received_.push_back(Received{c.id, message});
          // Copied under the lock but called outside it, so a responder may itself call Send or
          // SetResponder.
          responder = responder_;
        }
        notifyEvent();
        act(responder(c.id, message));
      }
      in.erase(0, used);
    }
  }
  {
    std::lock_guard lock(c.mu);
    // Set before the socket is closed, so later sends are refused.
    c.closed = true;
  }
  if (c.ssl) {
    SSL_free(c.ssl);
    c.ssl = nullptr;
  }
  ::shutdown(c.fd, SHUT_RDWR);
  ::close(c.fd);
  {
    std::lock_guard lock(mu_);
    // Lowered after the close, so a test that sees the count drop knows the socket is gone.
    --open_;
  }
  notifyEvent();
}

}  // namespace ozmo::testsupport
