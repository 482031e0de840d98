// The TLS client side of a gateway connection: the context, a socket BIO that never raises SIGPIPE, the
// handshake with chain and name verification, and record reads and writes. OpenSSL stays inside tls.cc.
//
// A session is the TLS Stream (gateway/stream.h): every call is one non-blocking step that either makes
// progress or says which readiness of the socket to wait for, and the caller (NetConn) does the waiting, the
// deadlines and the error texts of the stream.
//
// Thread-safety: Read, Write, Failed and Shutdown may be called from different threads at once; they take
// turns on the session under one internal lock, and none of them blocks on the socket while holding it.
// HandshakeStep runs before the session is shared.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "gateway/stream.h"
#include "tools/result.h"

namespace ozmo::gateway {

class TlsSession : public Stream {
 public:
  using Step = StreamStep;

  // A client session on the connected socket `fd` (which must stay open while the session lives) for a
  // server named `host` (an address or a DNS name), verified against `ca_file` or, when empty, the
  // system's trust store, which is loaded once per process. `target` ("host:port") names the peer in the
  // handshake's errors. Errors: "tls: create context: ...", "tls: load CA file <file>: ...",
  // "tls: load the system trust store: ...".
  static tools::Result<std::unique_ptr<TlsSession>> New(int fd, const std::string& host,
                                                        const std::string& ca_file,
                                                        const std::string& target);
  ~TlsSession() override;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One step of the handshake. kError texts: "tls: failed to verify certificate of <target>: <reason>",
  // "tls: handshake with <target>: <reason>"; kEof and kSysError leave the text to the caller.
  Step HandshakeStep();
  // One SSL_read / SSL_write. After a kSysError or kError the session is failed for good.
  Step Read(char* buf, size_t n) override;
  Step Write(const char* data, size_t n) override;
  // A record that could not go out whole stays inside the session.
  bool KeepsUnsentRecords() const override { return true; }
  bool Failed() override;
  // Sends close_notify unless the session failed. Never waits.
  void Shutdown() override;

  // How often this process has loaded the system's trust store.
  static size_t TrustStoreLoads();

 private:
  struct Impl;
  explicit TlsSession(std::unique_ptr<Impl> impl);
  const std::unique_ptr<Impl> impl_;
};

}  // namespace ozmo::gateway
