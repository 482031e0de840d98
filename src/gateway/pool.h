// The fixed set of pooled connections to the gateway, one per slot, chosen round-robin and dialled on
// demand. Thread-safety: safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "gateway/conn.h"
#include "gateway/netconn.h"
#include "gateway/ring.h"
#include "tools/result.h"

namespace ozmo::gateway {

class ZgwClient;

class ConnectionPool {
 public:
  // `client` owns the pool and must outlive it. `size` is at least 1.
  ConnectionPool(ZgwClient& client, uint32_t size);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The connection for the next message: the open one of the next slot, or a new one dialled for it (once,
  // under the dial lock). A new connection starts the client's new-connection callback in its own task and
  // its reader task. Dial errors are returned as they are.
  tools::Result<std::shared_ptr<ZgwConn>> get();

  // Deletes the slot's entry if it still holds `conn`.
  void remove(uint32_t connId, const ZgwConn* conn);

  // The open connection of a slot, or nullptr.
  std::shared_ptr<ZgwConn> lookup(uint32_t connId);

  uint32_t Size() const { return size_; }
  ZgwClient& Client() const { return client_; }

  // Refuses further dials and closes every open connection. For the client's destructor.
  void Shutdown();

 private:
  tools::Result<std::unique_ptr<NetConn>> dial();
  // Sleeps unless Shutdown comes first; false then.
  bool pause(std::chrono::milliseconds d);

  ZgwClient& client_;
  const uint32_t size_;
  ring ring_;

  std::mutex map_mu_;                           // Guards pool_.
  std::vector<std::shared_ptr<ZgwConn>> pool_;  // By slot; nullptr when the slot is empty.

  std::mutex lock_;  // The dial lock: held while a slot is looked up again and dialled.

  std::mutex closed_mu_;  // Guards closed_.
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

}  // namespace ozmo::gateway
