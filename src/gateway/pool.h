// The fixed set of pooled connections to the gateway, one per slot, chosen round-robin and dialled on
// demand. A slot whose dial failed, or whose connection ended within redial_stable of its dial (a server
// that drops the agent at its handshake), is not dialled again before an exponential, jittered delay
// (redial_backoff_min doubling up to redial_backoff_max); until then its gets fail at once with
// kErrNoConnection. A connection of the slot that lasted longer starts the delay over.
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "gateway/conn.h"
#include "gateway/netconn.h"
#include "gateway/ring.h"
#include "tools/result.h"

namespace ozmo::gateway {

class ZgwClient;

class ConnectionPool {
 public:
  // `client` owns the pool and `context`, and must outlive it; the connections get `context`. `size` is at
  // least 1.
  ConnectionPool(ZgwClient& client, const ConnContext& context, uint32_t size);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The connection for the next message: the open one of the next slot, or a new one dialled for it (once,
  // under the dial lock). A new connection starts the client's new-connection callback in its own task and
  // its reader and writer tasks. Dial errors are returned as they are; a slot waiting out its re-dial
  // delay gives "no connection: ..." with the time left and the last failure.
  tools::Result<std::shared_ptr<ZgwConn>> get();

  // Deletes the slot's entry if it still holds `conn`. `lasted`: it stayed open for redial_stable; one that
  // did not counts as a failed dial of its slot, one that did resets the slot's re-dial delay.
  void remove(uint32_t connId, const ZgwConn* conn, bool lasted);

  // The open connection of a slot, or nullptr.
  std::shared_ptr<ZgwConn> lookup(uint32_t connId);

  uint32_t Size() const { return size_; }

  // Refuses further dials and closes every open connection. For the client's destructor.
  void Shutdown();

 private:
  tools::Result<std::unique_ptr<NetConn>> dial();
  // A failed dial of `slot`, or a connection of it that ended early: the next dial waits. Needs map_mu_.
  void failedLocked(uint32_t slot, std::string error);
  // Sleeps unless Shutdown comes first; false then.
  bool pause(std::chrono::milliseconds d);

  ZgwClient& client_;
  const ConnContext& context_;
  const uint32_t size_;
  Ring ring_;

  // Guards pool_ and backoff_; every call looks its slot up, so look-ups share it.
  std::shared_mutex map_mu_;
  std::vector<std::shared_ptr<ZgwConn>> pool_;  // By slot; nullptr when the slot is empty.
  struct Backoff {
    std::chrono::milliseconds delay{0};  // 0: no failure since the last connection that lasted.
    std::chrono::steady_clock::time_point next_dial{};
    std::string last_error;
  };
  std::vector<Backoff> backoff_;  // By slot.

  std::mutex lock_;  // The dial lock: held while a slot is looked up again and dialled.

  std::mutex closed_mu_;  // Guards closed_.
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

}  // namespace ozmo::gateway
