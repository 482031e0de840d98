// A connected TCP stream to the gateway, plain or inside TLS (one Stream of gateway/stream.h either way),
// shared by one reading task and any number of writing tasks.
//
// Thread-safety: one task reads at a time; any number may write; Close may come from any task. Writes are
// serialised, so each Write reaches the stream whole and unmixed (writes that queue up behind one another
// go out together, in queue order). Reads and writes never run on the TLS
// state at the same moment, and a reader waiting for data holds up no writer. Close wakes a blocked reader
// and writer; the descriptor itself is released only by the destructor, so no task ever touches a reused
// descriptor number.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/bufio.h"
#include "gateway/resolver.h"
#include "tools/result.h"

namespace ozmo::gateway {

struct DialOptions {
  std::string host;  // An IPv4 or IPv6 address or a DNS name.
  uint32_t port = 0;
  bool tls = false;
  // PEM file of trusted CA certificates for TLS; empty means the system's trust store.
  std::string ca_file;
  // For the name look-up, the TCP connect and the TLS handshake together.
  std::chrono::milliseconds timeout{5000};
  // For names that are not addresses; null: the system's resolver. It runs on one of a few look-up
  // threads of the process, so a resolver that hangs costs a dial its deadline, not more.
  Resolver resolve;
  // For each Write, its wait behind other writers included; a peer that stops reading fails the write with
  // "i/o timeout" after this long, plus write_timeout_per_64k for each 64 KiB (begun) of the write's data,
  // so that a large message on a slow link is not cut off where a small one would get through.
  std::chrono::milliseconds write_timeout{3000};
  std::chrono::milliseconds write_timeout_per_64k{1000};
};

class NetConn : public ByteSource {
 public:
  // Connects to every address of the host in turn within the time-out, then, with TLS, performs the
  // handshake, verifying the server's chain against the trust anchors and its name against `host`. Errors
  // read "dial tcp <host>:<port>: ...", or "tls: ..." for the handshake and the verification.
  static tools::Result<std::unique_ptr<NetConn>> Dial(const DialOptions& options);

  ~NetConn() override;
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Blocks until some bytes come. The end of the stream is the error kEof; after Close the error contains
  // "use of closed network connection".
  tools::Result<size_t> Read(char* buf, size_t n) override;

  // Sends all of `data` or fails: "write: broken pipe" when the peer has gone, "write: i/o timeout" after
  // the write deadline, "use of closed network connection" after Close. A write that fails after part of
  // `data` went out (with TLS: or with a record of it left in the session) leaves the stream cut inside a
  // message, so it shuts the stream down: the reader sees the end and the connection is replaced.
  tools::Result<void> Write(std::string_view data);

  // Ends the stream and wakes the reader and writers. Idempotent.
  void Close();
  bool Closed() const;

  // "local->remote" of the TCP connection.
  const std::string& Addresses() const;

 private:
  struct Impl;

  explicit NetConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ozmo::gateway
