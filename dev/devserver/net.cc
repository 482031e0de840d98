#include "devserver/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace ozmo::devserver {

namespace {

using Clock = std::chrono::steady_clock;

// How long one poll sleeps before the stream looks at its interrupt flag again.
constexpr int kPollSliceMs = 200;

// Takes the errors off OpenSSL's per-thread queue, oldest first, and joins them with ": ".
// Draining the queue also keeps them out of the next report.
std::string tlsErrorText(std::string_view context) {
  std::string text(context);
  unsigned long code = ERR_get_error();
  if (code == 0) return text + ": unknown TLS error";
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
    code = ERR_get_error();
  }
  return text;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

struct TlsContext::Impl {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can only delete Impl where that type is complete.
TlsContext::~TlsContext() = default;

tools::Result<std::unique_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                            const std::string& key_file) {
  // Drops errors left on this thread by earlier calls, so a failure below reports only its own.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return tools::Fail(tlsErrorText("tls: cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return tools::Fail(tlsErrorText("tls: cannot load certificate " + cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return tools::Fail(tlsErrorText("tls: cannot load key " + key_file));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return tools::Fail(tlsErrorText("tls: key " + key_file + " does not match certificate " + cert_file));
  }
  // Partial writes let a write resume after the socket was full without handing the same buffer again.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(ctx);
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

// Tries the resolved addresses in order and keeps the first that binds and listens. If none does,
// the error of the last attempt is returned; the socket of a failed attempt closes as `fd` leaves
// the loop body.
tools::Result<Fd> Listen(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return tools::Failf("listen {}:{}: {}", host, port, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  tools::Error last("listen: no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = tools::ErrnoError("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = tools::ErrnoError(fmt::format("listen {}:{}: bind", host, port), errno);
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      last = tools::ErrnoError(fmt::format("listen {}:{}", host, port), errno);
      continue;
    }
    return fd;
  }
  return tools::Fail(last);
}

uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// IPv6 addresses go in brackets to keep their colons apart from the port, as in "[::1]:8080".
// Gives "?" when the peer cannot be read or is of another address family.
std::string PeerName(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
  }
  return "?";
}

struct Stream::Tls {
  std::unique_ptr<SSL, SslDeleter> ssl;
};

// A constructor cannot return an error, so a session that could not be created stays null and is
// reported by Handshake.
Stream::Stream(Fd fd, TlsContext* tls) : fd_(std::move(fd)) {
  if (fd_.valid()) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  if (tls != nullptr) {
    tls_ = std::make_unique<Tls>();
    tls_->ssl.reset(SSL_new(tls->impl_->ctx.get()));
    if (tls_->ssl) SSL_set_fd(tls_->ssl.get(), fd_.get());
  }
}

Stream::~Stream() = default;

// True means "try again", not "ready": it also covers an interrupt and a poll error, which the
// caller's next step finds out. With 500 ms left and nothing happening, it polls for about 200,
// 200 and 100 ms and then returns false.
bool Stream::waitFor(short events, Clock::time_point until) {
  while (!interrupted_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_.get(), events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
    if (rc > 0) return true;  // Readable, writable, or hung up: the next call tells which.
    // An interrupted system call or an elapsed slice goes round again with the remaining time
    // worked out anew.
    if (rc < 0 && errno != EINTR) return true;
  }
  return true;  // The caller sees the flag.
}

tools::Result<void> Stream::Handshake(std::chrono::milliseconds limit) {
  if (!tls_) return {};
  if (!tls_->ssl) return tools::Fail("tls: cannot create a session");
  const auto until = Clock::now() + limit;
  for (;;) {
    if (interrupted_) return tools::Fail("tls handshake: connection closed");
    short events = 0;
    {
      std::lock_guard lock(tls_mu_);
      // SSL_get_error also looks at the thread's error queue, so an old entry would make a plain
      // "try again" look like a failure.
      ERR_clear_error();
      const int rc = SSL_accept(tls_->ssl.get());
      if (rc == 1) return {};
      const int err = SSL_get_error(tls_->ssl.get(), rc);
      // A handshake step may need either direction; polling for the wrong one could sleep until
      // the limit while the peer waits.
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return tools::Fail("tls handshake: the peer closed the connection");
      } else {
        return tools::Fail(tlsErrorText("tls handshake"));
      }
    }
    if (!waitFor(events, until)) return tools::Fail("tls handshake: timed out");
  }
}

tools::Result<size_t> Stream::Read(char* buf, size_t n) {
  n = std::min<size_t>(n, INT_MAX);
  for (;;) {
    if (interrupted_) return tools::Fail("connection closed");
    short events = POLLIN;
    if (tls_) {
      std::lock_guard lock(tls_mu_);
      ERR_clear_error();
      const int rc = SSL_read(tls_->ssl.get(), buf, static_cast<int>(n));
      if (rc > 0) return static_cast<size_t>(rc);
      const int err = SSL_get_error(tls_->ssl.get(), rc);
      if (err == SSL_ERROR_ZERO_RETURN) return tools::Fail(tools::ErrorKind::kEndOfData, gateway::kEof);
      if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        // A peer that closes without a TLS goodbye is treated like one that does.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
          return tools::Fail(tools::ErrorKind::kEndOfData, gateway::kEof);
        return tools::Fail(tlsErrorText("tls read"));
      }
    } else {
      const ssize_t rc = ::recv(fd_.get(), buf, n, 0);
      if (rc > 0) return static_cast<size_t>(rc);
      if (rc == 0) return tools::Fail(tools::ErrorKind::kEndOfData, gateway::kEof);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return tools::Fail(tools::ErrnoError("read", errno));
    }
    waitFor(events, Clock::time_point::max());
  }
}

// The limit starts once the write lock is held, so time spent behind another writer is not
// counted. It is checked only when the socket cannot take more. After a time-out the bytes already
// accepted stay sent. Empty input succeeds at once.
tools::Result<void> Stream::Write(std::string_view bytes, std::chrono::milliseconds limit) {
  std::lock_guard write_lock(write_mu_);
  const auto until = Clock::now() + limit;
  size_t done = 0;
  while (done < bytes.size()) {
    if (interrupted_) return tools::Fail("connection closed");
    const size_t chunk = std::min<size_t>(bytes.size() - done, INT_MAX);
    short events = POLLOUT;
    if (tls_) {
      std::lock_guard lock(tls_mu_);
      ERR_clear_error();
      const int rc = SSL_write(tls_->ssl.get(), bytes.data() + done, static_cast<int>(chunk));
      if (rc > 0) {
        // A write may take only a part: of 10000 bytes with 4000 taken, the next round offers the
        // remaining 6000. When nothing is taken `done` stays put, so the same bytes are offered
        // again, as OpenSSL requires.
        done += static_cast<size_t>(rc);
        continue;
      }
      const int err = SSL_get_error(tls_->ssl.get(), rc);
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return tools::Fail(tlsErrorText("tls write"));
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would end the process.
      const ssize_t rc = ::send(fd_.get(), bytes.data() + done, chunk, MSG_NOSIGNAL);
      if (rc >= 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return tools::Fail(tools::ErrnoError("write", errno));
      }
    }
    if (!waitFor(events, until)) return tools::Fail("write: timed out");
  }
  return {};
}

void Stream::Interrupt() {
  // Set before the shutdown, so that a thread woken by it already finds the flag and leaves its
  // loop.
  interrupted_ = true;
  // Wakes a poll on the socket at once; the descriptor itself stays open until the stream is destroyed.
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace ozmo::devserver
