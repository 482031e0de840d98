#include "gateway/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace ozmo::gateway {

namespace {

using Step = TlsSession::Step;
using Kind = TlsSession::Step::Kind;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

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

tools::Result<std::unique_ptr<SSL_CTX, SslCtxFree>> newContext(const std::string& ca_file) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return tools::Failf("tls: create context: {}", opensslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // No renegotiation: a write then never has to read, so only the reader consumes incoming records.
  // The messages delimit themselves, so a peer closing without close_notify is an ordinary end of stream.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return tools::Failf("tls: load the system trust store: {}", opensslErrors());
    }
  } else if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    return tools::Failf("tls: load CA file {}: {}", ca_file, opensslErrors());
  }
  return ctx;
}

std::atomic<size_t> g_trust_store_loads{0};

// The context for `ca_file`. The system's trust store (an empty name) holds hundreds of certificates and is
// loaded once per process; the context is shared by every session, which only reads it. A CA file is
// small and read for each dial, so that a replaced file takes effect.
tools::Result<std::shared_ptr<SSL_CTX>> context(const std::string& ca_file) {
  auto shared = [](std::unique_ptr<SSL_CTX, SslCtxFree> ctx) {
    return std::shared_ptr<SSL_CTX>(ctx.release(), SslCtxFree());
  };
  if (!ca_file.empty()) {
    auto ctx = newContext(ca_file);
    if (!ctx) return tools::Fail(ctx.error());
    return shared(std::move(*ctx));
  }
  static std::mutex mu;
  // Never destroyed: sessions may still use it while the process exits.
  static auto* const system = new std::shared_ptr<SSL_CTX>();
  std::lock_guard lock(mu);
  if (!*system) {
    auto ctx = newContext(ca_file);
    if (!ctx) return tools::Fail(ctx.error());  // Tried again by the next dial.
    g_trust_store_loads.fetch_add(1);
    *system = shared(std::move(*ctx));
  }
  return *system;
}

}  // namespace

size_t TlsSession::TrustStoreLoads() { return g_trust_store_loads.load(); }

struct TlsSession::Impl {
  std::string target;  // Constant after New.
  std::mutex mu;       // Guards the state below.
  BioState bio;        // Used by the TLS calls under mu.
  std::unique_ptr<SSL, SslFree> ssl;
  bool fatal = false;  // A call failed; the session is of no further use.
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsSession::~TlsSession() = default;

tools::Result<std::unique_ptr<TlsSession>> TlsSession::New(int fd, const std::string& host,
                                                           const std::string& ca_file,
                                                           const std::string& target) {
  auto ctx = context(ca_file);
  if (!ctx) return tools::Fail(ctx.error());
  auto impl = std::make_unique<Impl>();
  impl->target = target;
  impl->bio.fd = fd;
  impl->ssl.reset(SSL_new(ctx->get()));
  SSL* ssl = impl->ssl.get();
  if (ssl == nullptr) return tools::Failf("tls: create session: {}", opensslErrors());
  if (isIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  BIO* b = BIO_new(socketBioMethod());
  if (b == nullptr) return tools::Failf("tls: create bio: {}", opensslErrors());
  BIO_set_data(b, &impl->bio);
  SSL_set_bio(ssl, b, b);
  SSL_set_connect_state(ssl);
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

TlsSession::Step TlsSession::HandshakeStep() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  s.bio.last_errno = 0;
  const int r = SSL_do_handshake(s.ssl.get());
  if (r == 1) return Step{Kind::kDone};
  const int err = SSL_get_error(s.ssl.get(), r);
  if (err == SSL_ERROR_WANT_READ) return Step{Kind::kWantRead};
  if (err == SSL_ERROR_WANT_WRITE) return Step{Kind::kWantWrite};
  s.fatal = true;
  if (long v = SSL_get_verify_result(s.ssl.get()); v != X509_V_OK) {
    ERR_clear_error();
    return Step{Kind::kError, 0, 0,
                fmt::format("tls: failed to verify certificate of {}: {}", s.target,
                            X509_verify_cert_error_string(v))};
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (s.bio.last_errno != 0) return Step{Kind::kSysError, 0, s.bio.last_errno, {}};
    return Step{Kind::kEof};
  }
  return Step{Kind::kError, 0, 0, fmt::format("tls: handshake with {}: {}", s.target, opensslErrors())};
}

TlsSession::Step TlsSession::Read(char* buf, size_t n) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.fatal) return Step{Kind::kSysError, 0, EPIPE, {}};
  ERR_clear_error();
  s.bio.last_errno = 0;
  const int r = SSL_read(s.ssl.get(), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (r > 0) return Step{Kind::kDone, static_cast<size_t>(r)};
  const int err = SSL_get_error(s.ssl.get(), r);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Step{Kind::kWantRead};
    case SSL_ERROR_WANT_WRITE:
      return Step{Kind::kWantWrite};
    case SSL_ERROR_ZERO_RETURN:
      return Step{Kind::kEof};
    case SSL_ERROR_SYSCALL:
      s.fatal = true;
      ERR_clear_error();
      if (s.bio.last_errno == 0) return Step{Kind::kEof};
      return Step{Kind::kSysError, 0, s.bio.last_errno, {}};
    default:
      s.fatal = true;
      return Step{Kind::kError, 0, 0, "tls: " + opensslErrors()};
  }
}

TlsSession::Step TlsSession::Write(const char* data, size_t n) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.fatal) return Step{Kind::kSysError, 0, EPIPE, {}};
  ERR_clear_error();
  s.bio.last_errno = 0;
  const int r = SSL_write(s.ssl.get(), data, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (r > 0) return Step{Kind::kDone, static_cast<size_t>(r)};
  const int err = SSL_get_error(s.ssl.get(), r);
  if (err == SSL_ERROR_WANT_WRITE) return Step{Kind::kWantWrite};
  if (err == SSL_ERROR_WANT_READ) return Step{Kind::kWantRead};
  s.fatal = true;
  if (err == SSL_ERROR_SYSCALL && s.bio.last_errno != 0)
    return Step{Kind::kSysError, 0, s.bio.last_errno, {}};
  return Step{Kind::kError, 0, 0, "tls: " + opensslErrors()};
}

bool TlsSession::Failed() {
  std::lock_guard lock(impl_->mu);
  return impl_->fatal;
}

void TlsSession::Shutdown() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.fatal) return;
  ERR_clear_error();
  SSL_shutdown(s.ssl.get());
  ERR_clear_error();
}

}  // namespace ozmo::gateway
