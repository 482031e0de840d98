// The byte transport under a connection: a plain TCP socket or a TLS session over one. NetConn drives
// either through this one interface and keeps the waiting, the deadlines and the error texts to itself.
//
// Every call is one step: it moves bytes or says which readiness of the socket to wait for before the
// next call. A plain stream's Read blocks in recv until data, the end or a shutdown of the socket comes;
// every Write step and every TLS step returns at once.
//
// Thread-safety: one reader and one writer may call at the same time, and Failed and Shutdown from any
// task; a TLS session takes turns on its state under its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ozmo::gateway {

struct StreamStep {
  enum class Kind {
    kDone,       // bytes moved (Read, Write), or the TLS handshake is complete.
    kWantRead,   // Wait until the socket is readable, then call again.
    kWantWrite,  // Wait until the socket is writable, then call again.
    kEof,        // The peer ended the stream (for the handshake: closed it without a word).
    kSysError,   // A socket error: sys_errno; also a call on a TLS session that failed before (EPIPE).
    kError,      // A TLS failure: error holds its text ("tls: ...").
  };
  Kind kind = Kind::kDone;
  size_t bytes = 0;
  int sys_errno = 0;
  std::string error;
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual StreamStep Read(char* buf, size_t n) = 0;
  virtual StreamStep Write(const char* data, size_t n) = 0;
  // True when a Write step that wrote nothing and asked for a wait may keep part of the data inside the
  // stream (a TLS record), which the next Write sends first, whatever that write's own data.
  virtual bool KeepsUnsentRecords() const = 0;
  // The stream can no longer be used (a TLS session after a failure).
  virtual bool Failed() = 0;
  // Says goodbye to the peer if the stream has a way to (TLS close_notify). Never waits.
  virtual void Shutdown() = 0;
};

// errno as the lower-case text ("broken pipe") that the stream's errors carry.
std::string SysErrorText(int err);

// The plain stream over the connected socket `fd`, which must stay open while the stream lives. The
// socket must be blocking: Read waits in recv, Write passes MSG_DONTWAIT.
std::unique_ptr<Stream> NewPlainStream(int fd);

}  // namespace ozmo::gateway
