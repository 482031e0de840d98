#include "gateway/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "gateway/errors.h"
#include "tools/fd.h"

namespace ozmo::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Messages queued behind a writer go out with its own up to this many bytes.
constexpr size_t kMaxBatchBytes = 256 << 10;

// errno as a lower-case text ("broken pipe"), the form the retry rule matches.
std::string sysText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof(buf));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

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

// The thread's OpenSSL error queue as one text, emptied.
std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// A socket BIO of our own: sends with MSG_NOSIGNAL, so a peer that has gone gives EPIPE rather than a
// SIGPIPE that would end the process, and keeps the errno of its last call for the error text.
struct BioState {
  int fd = -1;
  int last_errno = 0;
};

int bioWrite(BIO* bio, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(st->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  st->last_errno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int bioRead(BIO* bio, char* buf, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(st->fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  st->last_errno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

int bioPuts(BIO* bio, const char* s) { return bioWrite(bio, s, static_cast<int>(std::strlen(s))); }

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ozmo gateway socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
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
  std::string addresses;  // Constant after Dial.
  std::chrono::milliseconds write_timeout{0};
  BioState bio;  // Used by the TLS calls under ssl_mu.
  std::unique_ptr<SSL, SslFree> ssl;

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
  std::mutex ssl_mu;  // Guards every call on ssl and ssl_fatal.
  bool ssl_fatal = false;
  std::atomic<bool> closed{false};
  std::atomic<bool> cut{false};  // A Write failed part-way and shut the stream down.

  tools::Error closedError(std::string_view op) const {
    return tools::Error(fmt::format("{} tcp {}: {}", op, addresses, kErrUseOfClosed));
  }
  tools::Error sysError(std::string_view op, int err) const {
    return tools::Error(fmt::format("{} tcp {}: {}: {}", op, addresses, op, sysText(err)));
  }
  tools::Error readError(int err) const {
    if (closed.load()) return closedError("read");
    if (cut.load())
      return tools::Error(fmt::format("read tcp {}: stream shut down after a failed write", addresses));
    return sysError("read", err);
  }

  tools::Result<void> handshake(const DialOptions& options, const std::string& target,
                                Clock::time_point deadline);
  tools::Result<size_t> readPlain(char* buf, size_t n);
  tools::Result<size_t> readTls(char* buf, size_t n);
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

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(options.port);
  if (int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return tools::Failf("dial tcp: lookup {}: {}", options.host,
                        rc == EAI_SYSTEM ? sysText(errno) : std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(list, ::freeaddrinfo);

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
    return tools::Failf("dial tcp {}: connect: {}", target, sysText(last_err));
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
  impl->bio.fd = fd.get();
  // Blocking from here on: plain reads wait in recv; every send, and every TLS call through the BIO, passes
  // MSG_DONTWAIT, so no write and no call under the session lock ever blocks.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  impl->fd = std::move(fd);

  if (options.tls) {
    if (auto ok = impl->handshake(options, target, deadline); !ok) return tools::Fail(ok.error());
  }
  return std::unique_ptr<NetConn>(new NetConn(std::move(impl)));
}

tools::Result<void> NetConn::Impl::handshake(const DialOptions& options, const std::string& target,
                                             Clock::time_point deadline) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return tools::Failf("tls: create context: {}", opensslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // No renegotiation: a write then never has to read, so only the reader consumes incoming records.
  // The messages delimit themselves, so a peer closing without close_notify is an ordinary end of stream.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (options.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return tools::Failf("tls: load the system trust store: {}", opensslErrors());
    }
  } else if (SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1) {
    return tools::Failf("tls: load CA file {}: {}", options.ca_file, opensslErrors());
  }

  ssl.reset(SSL_new(ctx.get()));
  if (!ssl) return tools::Failf("tls: create session: {}", opensslErrors());
  if (isIpAddress(options.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), options.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), options.host.c_str());
    SSL_set1_host(ssl.get(), options.host.c_str());
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  BIO* b = BIO_new(socketBioMethod());
  if (b == nullptr) return tools::Failf("tls: create bio: {}", opensslErrors());
  BIO_set_data(b, &bio);
  SSL_set_bio(ssl.get(), b, b);
  SSL_set_connect_state(ssl.get());

  for (;;) {
    bio.last_errno = 0;
    const int r = SSL_do_handshake(ssl.get());
    if (r == 1) return {};
    const int err = SSL_get_error(ssl.get(), r);
    short want = 0;
    if (err == SSL_ERROR_WANT_READ) want = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
    if (want != 0) {
      const int ev = waitFd(fd.get(), want, deadline);
      if (ev == 0) return tools::Failf("tls: handshake with {}: {}", target, kErrIoTimeout);
      if (ev < 0) return tools::Failf("tls: handshake with {}: {}", target, sysText(errno));
      continue;
    }
    ssl_fatal = true;
    if (long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK) {
      ERR_clear_error();
      return tools::Failf("tls: failed to verify certificate of {}: {}", target,
                          X509_verify_cert_error_string(v));
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return tools::Failf(
          "tls: handshake with {}: {}", target,
          bio.last_errno != 0 ? sysText(bio.last_errno) : std::string("connection closed by peer"));
    }
    return tools::Failf("tls: handshake with {}: {}", target, opensslErrors());
  }
}

tools::Result<size_t> NetConn::Read(char* buf, size_t n) {
  return impl_->ssl ? impl_->readTls(buf, n) : impl_->readPlain(buf, n);
}

tools::Result<size_t> NetConn::Impl::readPlain(char* buf, size_t n) {
  for (;;) {
    if (closed.load()) return tools::Fail(closedError("read"));
    // The socket blocks for plain reads (one system call per read); Close's shutdown wakes it.
    const ssize_t r = ::recv(fd.get(), buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      if (closed.load() || cut.load()) return tools::Fail(readError(0));
      return tools::Fail(std::string(kEof));
    }
    if (errno == EINTR) continue;
    return tools::Fail(readError(errno));
  }
}

tools::Result<size_t> NetConn::Impl::readTls(char* buf, size_t n) {
  const int len = static_cast<int>(std::min<size_t>(n, INT_MAX));
  for (;;) {
    if (closed.load()) return tools::Fail(closedError("read"));
    int err = 0;
    int sys_errno = 0;
    std::string ssl_text;
    {
      std::lock_guard lock(ssl_mu);
      if (ssl_fatal) return tools::Fail(readError(EPIPE));
      ERR_clear_error();
      bio.last_errno = 0;
      const int r = SSL_read(ssl.get(), buf, len);
      if (r > 0) return static_cast<size_t>(r);
      err = SSL_get_error(ssl.get(), r);
      sys_errno = bio.last_errno;
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
        ssl_fatal = true;
        ssl_text = opensslErrors();
      }
    }
    switch (err) {
      case SSL_ERROR_WANT_READ:
        waitFd(fd.get(), POLLIN, std::nullopt);
        continue;
      case SSL_ERROR_WANT_WRITE:
        waitFd(fd.get(), POLLOUT, std::nullopt);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        if (closed.load() || cut.load()) return tools::Fail(readError(0));
        return tools::Fail(std::string(kEof));
      case SSL_ERROR_SYSCALL:
        if (closed.load() || cut.load()) return tools::Fail(readError(sys_errno));
        if (sys_errno == 0) return tools::Fail(std::string(kEof));
        return tools::Fail(readError(sys_errno));
      default:
        if (closed.load() || cut.load()) return tools::Fail(readError(0));
        return tools::Failf("read tcp {}: tls: {}", addresses, ssl_text);
    }
  }
}

tools::Result<size_t> NetConn::Impl::writeStep(const char* data, size_t n, short& want) {
  want = 0;
  if (!ssl) {
    const ssize_t r = ::send(fd.get(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      want = POLLOUT;
      return size_t{0};
    }
    return tools::Fail(closed.load() ? closedError("write") : sysError("write", errno));
  }
  std::lock_guard lock(ssl_mu);
  if (ssl_fatal) return tools::Fail(closed.load() ? closedError("write") : sysError("write", EPIPE));
  ERR_clear_error();
  bio.last_errno = 0;
  const int r = SSL_write(ssl.get(), data, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (r > 0) return static_cast<size_t>(r);
  const int err = SSL_get_error(ssl.get(), r);
  if (err == SSL_ERROR_WANT_WRITE) {
    want = POLLOUT;
    return size_t{0};
  }
  if (err == SSL_ERROR_WANT_READ) {
    want = POLLIN;
    return size_t{0};
  }
  ssl_fatal = true;
  if (closed.load()) return tools::Fail(closedError("write"));
  if (err == SSL_ERROR_SYSCALL && bio.last_errno != 0) return tools::Fail(sysError("write", bio.last_errno));
  return tools::Failf("write tcp {}: tls: {}", addresses, opensslErrors());
}

tools::Result<void> NetConn::Impl::writeAll(std::string_view data, Clock::time_point deadline) {
  size_t off = 0;
  // A TLS record that could not go out whole stays inside the session, and the next SSL_write would send
  // it first, whatever that write's own data.
  bool record_pending = false;
  auto fail = [&](tools::Error e) -> tools::Result<void> {
    bool session_failed = false;
    if (ssl) {
      std::lock_guard lock(ssl_mu);
      session_failed = ssl_fatal;
    }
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
    if (ssl) record_pending = *step == 0 && want != 0;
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
  Impl::Writer self{data, Clock::now() + c.write_timeout};
  std::unique_lock lock(c.queue_mu);
  c.writers.push_back(&self);
  while (!self.done && c.writers.front() != &self) self.cv.wait(lock);
  if (self.done) return std::move(self.result);

  // A writer whose time ran out while it waited fails alone; the next one leads with its own deadline.
  const bool expired = Clock::now() >= self.deadline;
  size_t count = 1;
  size_t bytes = data.size();
  for (; !expired && count < c.writers.size(); ++count) {
    const size_t n = c.writers[count]->data.size();
    if (bytes + n > kMaxBatchBytes) break;
    bytes += n;
  }
  std::string batch;
  if (count > 1) {
    batch.reserve(bytes);
    for (size_t i = 0; i < count; ++i) batch.append(c.writers[i]->data);
  }
  const bool closed = c.closed.load();
  lock.unlock();
  // The batch keeps the front writer's deadline, the earliest of its writers'.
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
  if (c.ssl && idle) {
    std::lock_guard lock(c.ssl_mu);
    if (!c.ssl_fatal) {
      ERR_clear_error();
      SSL_shutdown(c.ssl.get());
      ERR_clear_error();
    }
  }
  ::shutdown(c.fd.get(), SHUT_RDWR);
}

bool NetConn::Closed() const { return impl_->closed.load(); }

const std::string& NetConn::Addresses() const { return impl_->addresses; }

}  // namespace ozmo::gateway
