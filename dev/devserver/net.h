// Sockets of the development server: a listening socket, and accepted connections that carry the gateway
// protocol in plain TCP or inside TLS. A Stream is read by one thread while any thread may write to it;
// whole writes are serialised, and Interrupt from any thread ends a blocked read or write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gateway/bufio.h"
#include "tools/fd.h"
#include "tools/result.h"

namespace ozmo::devserver {

using Fd = tools::UniqueFd;

// The server side of TLS: a certificate chain and its private key, both PEM files.
class TlsContext {
 public:
  static tools::Result<std::unique_ptr<TlsContext>> Load(const std::string& cert_file,
                                                         const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend class Stream;
  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A non-blocking TCP socket listening on host:port (port 0 takes a free one). `host` is a numeric IPv4 or
// IPv6 address or "localhost".
tools::Result<Fd> Listen(const std::string& host, uint16_t port);
// The local port a socket is bound to; 0 when it cannot be read.
uint16_t LocalPort(int fd);
// "address:port" of the peer of a connected socket.
std::string PeerName(int fd);

class Stream : public gateway::ByteSource {
 public:
  // Takes a connected socket, made non-blocking here. `tls` (null for plain TCP) must outlive the stream.
  Stream(Fd fd, TlsContext* tls);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The TLS handshake within `limit`; nothing to do for plain TCP.
  tools::Result<void> Handshake(std::chrono::milliseconds limit);
  // Blocks until some bytes came (never 0), the peer ended the stream (gateway::kEof), or an error.
  tools::Result<size_t> Read(char* buf, size_t n) override;
  // All of `bytes` within `limit`, or an error; one whole write at a time.
  tools::Result<void> Write(std::string_view bytes, std::chrono::milliseconds limit);
  // Ends the connection for both directions: a blocked Read or Write returns, later ones fail.
  void Interrupt();

 private:
  struct Tls;
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT) or `until`; false on time-out.
  bool waitFor(short events, std::chrono::steady_clock::time_point until);

  const Fd fd_;
  std::atomic<bool> interrupted_{false};
  std::mutex write_mu_;       // Serialises whole writes.
  std::mutex tls_mu_;         // Guards every call on the TLS session, which is not safe for concurrent use.
  std::unique_ptr<Tls> tls_;  // Null for plain TCP.
};

}  // namespace ozmo::devserver
