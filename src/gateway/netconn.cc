#include "gateway/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "gateway/errors.h"
#include "gateway/stream.h"
#include "gateway/tls.h"
#include "tools/fd.h"

namespace ozmo::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Messages queued behind a writer go out with its own up to this many bytes.
constexpr size_t kMaxBatchBytes = 256 << 10;

std::string hostPort(const std::string& host, uint32_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string sockaddrText(const sockaddr_storage& sa) {
  char ip[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof(ip));
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof(ip));
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return "?";
}

// Waits for `events` on `fd`. With a deadline, 0 means it passed; without one it waits until an event
// (Close shuts the socket down, which is one). Interrupted waits go on.
int waitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return 0;
      timeout_ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      if (deadline) return 0;
      continue;
    }
    return p.revents;
  }
}

// One connect to `ai` by `deadline`: the connected socket, or an errno (ETIMEDOUT for the deadline).
tl::expected<tools::UniqueFd, int> connectOne(const addrinfo* ai, Clock::time_point deadline) {
  tools::UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return tl::unexpected(errno);
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return tl::unexpected(errno);
  const int ev = waitFd(fd.get(), POLLOUT, deadline);
  if (ev == 0) return tl::unexpected(ETIMEDOUT);
  if (ev < 0) return tl::unexpected(errno);
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return tl::unexpected(errno);
  if (err != 0) return tl::unexpected(err);
  return fd;
}

}  // namespace

struct NetConn::Impl {
  tools::UniqueFd fd;
  std::string addresses;                       // Constant after Dial.
  std::chrono::milliseconds write_timeout{0};  // Constant after Dial, as the one below.
  std::chrono::milliseconds write_timeout_per_64k{0};
  // The time a write of `bytes` may take beyond write_timeout.
  std::chrono::milliseconds sizeAllowance(size_t bytes) const {
    return write_timeout_per_64k * static_cast<int64_t>((bytes + (64 << 10) - 1) / (64 << 10));
  }
  std::unique_ptr<Stream> stream;  // Plain or TLS. Constant after Dial.

  // A Write waiting for its turn; the one at the front writes for the writers behind it.
  struct Writer {
    std::string_view data;
    std::chrono::steady_clock::time_point deadline;  // Its whole Write, waiting included, ends by then.
    bool done = false;
    tools::Result<void> result;
    std::condition_variable cv;
  };
  std::mutex queue_mu;  // Guards writers and the Writer records in it.
  std::deque<Writer*> writers;
  std::atomic<bool> closed{false};
  std::atomic<bool> cut{false};  // A Write failed part-way and shut the stream down.

  tools::Error closedError(std::string_view op) const {
    return tools::Error(tools::ErrorKind::kUseOfClosed,
                        fmt::format("{} tcp {}: {}", op, addresses, kErrUseOfClosed));
  }
  tools::Error sysError(std::string_view op, int err) const {
    const auto kind =
        op == "write" && err == EPIPE ? tools::ErrorKind::kBrokenPipe : tools::ErrorKind::kOther;
    return tools::Error(kind, fmt::format("{} tcp {}: {}: {}", op, addresses, op, SysErrorText(err)));
  }
  tools::Error readError(int err) const {
    if (closed.load()) return closedError("read");
    if (cut.load())
      return tools::Error(fmt::format("read tcp {}: stream shut down after a failed write", addresses));
    return sysError("read", err);
  }

  // Sets `stream` to the TLS session once its handshake is done.
  tools::Result<void> handshake(const DialOptions& options, const std::string& target,
                                Clock::time_point deadline);
  // One step of a write: bytes sent, or 0 with `want` set to the poll event to wait for, or an error.
  tools::Result<size_t> writeStep(const char* data, size_t n, short& want);
  tools::Error timeoutError() const {
    return tools::Error(fmt::format("write tcp {}: write: {}", addresses, kErrIoTimeout));
  }
  // Sends all of `data` by `deadline`; only the writer at the front of the queue calls it.
  tools::Result<void> writeAll(std::string_view data, std::chrono::steady_clock::time_point deadline);
};

NetConn::NetConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetConn::~NetConn() = default;

tools::Result<std::unique_ptr<NetConn>> NetConn::Dial(const DialOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  const std::string target = hostPort(options.host, options.port);
  if (options.port == 0 || options.port > 65535) return tools::Failf("dial tcp {}: invalid port", target);

  auto looked_up = LookupHost(options.host, options.port, options.resolve, deadline);
  if (!looked_up) return tools::Fail(looked_up.error());
  AddrList addrs = std::move(*looked_up);

  tools::UniqueFd fd;
  int last_err = ECONNREFUSED;
  for (const addrinfo* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    auto got = connectOne(ai, deadline);
    if (got) {
      fd = std::move(*got);
      break;
    }
    last_err = got.error();
    if (last_err == ETIMEDOUT) break;
  }
  if (fd.get() < 0) {
    if (last_err == ETIMEDOUT) return tools::Failf("dial tcp {}: {}", target, kErrIoTimeout);
    return tools::Failf("dial tcp {}: connect: {}", target, SysErrorText(last_err));
  }

  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));

  auto impl = std::make_unique<Impl>();
  sockaddr_storage local{}, remote{};
  socklen_t len = sizeof(local);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof(remote);
  ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&remote), &len);
  impl->addresses = sockaddrText(local) + "->" + sockaddrText(remote);
  impl->write_timeout = options.write_timeout;
  impl->write_timeout_per_64k = options.write_timeout_per_64k;
  // Blocking from here on: plain reads wait in recv; every send, and every TLS call through the BIO, passes
  // MSG_DONTWAIT, so no write and no call under the session lock ever blocks.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  impl->fd = std::move(fd);

  if (options.tls) {
    if (auto ok = impl->handshake(options, target, deadline); !ok) return tools::Fail(ok.error());
  } else {
    impl->stream = NewPlainStream(impl->fd.get());
  }
  return std::unique_ptr<NetConn>(new NetConn(std::move(impl)));
}

tools::Result<void> NetConn::Impl::handshake(const DialOptions& options, const std::string& target,
                                             Clock::time_point deadline) {
  auto session = TlsSession::New(fd.get(), options.host, options.ca_file, target);
  if (!session) return tools::Fail(session.error());
  TlsSession& tls = **session;
  for (;;) {
    const TlsSession::Step step = tls.HandshakeStep();
    short want = 0;
    switch (step.kind) {
      case TlsSession::Step::Kind::kDone:
        stream = std::move(*session);
        return {};
      case TlsSession::Step::Kind::kWantRead:
        want = POLLIN;
        break;
      case TlsSession::Step::Kind::kWantWrite:
        want = POLLOUT;
        break;
      case TlsSession::Step::Kind::kEof:
        return tools::Failf("tls: handshake with {}: connection closed by peer", target);
      case TlsSession::Step::Kind::kSysError:
        return tools::Failf("tls: handshake with {}: {}", target, SysErrorText(step.sys_errno));
      case TlsSession::Step::Kind::kError:
        return tools::Fail(step.error);
    }
    const int ev = waitFd(fd.get(), want, deadline);
    if (ev == 0) return tools::Failf("tls: handshake with {}: {}", target, kErrIoTimeout);
    if (ev < 0) return tools::Failf("tls: handshake with {}: {}", target, SysErrorText(errno));
  }
}

tools::Result<size_t> NetConn::Read(char* buf, size_t n) {
  using Kind = StreamStep::Kind;
  Impl& c = *impl_;
  for (;;) {
    if (c.closed.load()) return tools::Fail(c.closedError("read"));
    const StreamStep step = c.stream->Read(buf, n);
    switch (step.kind) {
      case Kind::kDone:
        return step.bytes;
      case Kind::kWantRead:
        waitFd(c.fd.get(), POLLIN, std::nullopt);
        continue;
      case Kind::kWantWrite:
        waitFd(c.fd.get(), POLLOUT, std::nullopt);
        continue;
      case Kind::kEof:
        if (c.closed.load() || c.cut.load()) return tools::Fail(c.readError(0));
        return tools::Fail(tools::ErrorKind::kEndOfData, kEof);
      case Kind::kSysError:
        return tools::Fail(c.readError(step.sys_errno));
      case Kind::kError:
        if (c.closed.load() || c.cut.load()) return tools::Fail(c.readError(0));
        return tools::Failf("read tcp {}: {}", c.addresses, step.error);
    }
  }
}

tools::Result<size_t> NetConn::Impl::writeStep(const char* data, size_t n, short& want) {
  using Kind = StreamStep::Kind;
  want = 0;
  const StreamStep step = stream->Write(data, n);
  switch (step.kind) {
    case Kind::kDone:
      return step.bytes;
    case Kind::kWantWrite:
      want = POLLOUT;
      return size_t{0};
    case Kind::kWantRead:
      want = POLLIN;
      return size_t{0};
    case Kind::kEof:
    case Kind::kSysError:
      return tools::Fail(closed.load() ? closedError("write") : sysError("write", step.sys_errno));
    case Kind::kError:
      break;
  }
  if (closed.load()) return tools::Fail(closedError("write"));
  return tools::Failf("write tcp {}: {}", addresses, step.error);
}

tools::Result<void> NetConn::Impl::writeAll(std::string_view data, Clock::time_point deadline) {
  size_t off = 0;
  // A TLS record that could not go out whole stays inside the session, and the next write would send it
  // first, whatever that write's own data.
  bool record_pending = false;
  auto fail = [&](tools::Error e) -> tools::Result<void> {
    const bool session_failed = stream->Failed();
    if ((record_pending || session_failed || (off > 0 && off < data.size())) && !closed.load()) {
      // Part of a message went out, or waits half-sent in a session nobody can use again: nothing sent
      // after it could be read, so end the stream (which also ends a reader waiting on a quiet peer).
      cut.store(true);
      ::shutdown(fd.get(), SHUT_RDWR);
    }
    return tools::Fail(std::move(e));
  };
  while (off < data.size()) {
    if (closed.load()) return fail(closedError("write"));
    short want = 0;
    auto step = writeStep(data.data() + off, data.size() - off, want);
    if (!step) return fail(step.error());
    off += *step;
    if (stream->KeepsUnsentRecords()) record_pending = *step == 0 && want != 0;
    if (want == 0) continue;
    // Incoming records are the reader's to consume; look again soon rather than waiting for them.
    auto until = want == POLLIN ? std::min(deadline, Clock::now() + std::chrono::milliseconds(10)) : deadline;
    const int ev = waitFd(fd.get(), want, until);
    if (ev == 0 && Clock::now() >= deadline) return fail(timeoutError());
  }
  return {};
}

// Writers queue up; the one at the front sends its own message and those queued behind it in one go, so
// concurrent callers share system calls instead of taking turns for them.
tools::Result<void> NetConn::Write(std::string_view data) {
  Impl& c = *impl_;
  Impl::Writer self{data, Clock::now() + c.write_timeout + c.sizeAllowance(data.size())};
  std::unique_lock lock(c.queue_mu);
  c.writers.push_back(&self);
  while (!self.done && c.writers.front() != &self) self.cv.wait(lock);
  if (self.done) return std::move(self.result);

  // A writer whose time ran out while it waited fails alone; the next one leads with its own deadline.
  const bool expired = Clock::now() >= self.deadline;
  size_t count = 1;
  size_t bytes = data.size();
  // Only writers whose own deadlines come no earlier join, so the batch keeps the front writer's deadline,
  // the earliest of its writers'.
  for (; !expired && count < c.writers.size(); ++count) {
    const Impl::Writer& next = *c.writers[count];
    if (bytes + next.data.size() > kMaxBatchBytes || next.deadline < self.deadline) break;
    bytes += next.data.size();
  }
  std::string batch;
  if (count > 1) {
    batch.reserve(bytes);
    for (size_t i = 0; i < count; ++i) batch.append(c.writers[i]->data);
  }
  const bool closed = c.closed.load();
  lock.unlock();
  tools::Result<void> result = tools::Fail(c.closedError("write"));
  if (!closed) {
    result = expired ? tools::Fail(c.timeoutError()) : c.writeAll(count == 1 ? data : batch, self.deadline);
  }
  lock.lock();
  for (size_t i = 0; i < count; ++i) {
    Impl::Writer* w = c.writers.front();
    c.writers.pop_front();
    if (w == &self) continue;
    w->result = result;
    w->done = true;
    w->cv.notify_one();
  }
  if (!c.writers.empty()) c.writers.front()->cv.notify_one();
  return result;
}

void NetConn::Close() {
  Impl& c = *impl_;
  bool idle = false;
  {
    std::lock_guard lock(c.queue_mu);
    if (c.closed.exchange(true)) return;
    // A writer that starts from now on sees closed and leaves the session alone.
    idle = c.writers.empty();
  }
  // A polite close_notify, unless a write is half-way through a record or the session failed.
  if (idle) c.stream->Shutdown();
  ::shutdown(c.fd.get(), SHUT_RDWR);
}

bool NetConn::Closed() const { return impl_->closed.load(); }

const std::string& NetConn::Addresses() const { return impl_->addresses; }

}  // namespace ozmo::gateway
