// One pooled connection to the gateway: its stream, its slot number, and the calls waiting on it for their
// replies. The pool and the connection's reader task share it; callers hold it while they write and wait.
//
// Thread-safety: every operation is safe for concurrent use. Reads happen on the reader task only; writes
// from any task are serialised by the stream.
//
// Where the members live: conn.cc (WaitSlot, writing, closing, the waiting slots), sync.cc (writeSync and
// deliver: replies matched to the calls that wait for them), read.cc (readLoop and dispatch, the reader
// task), outbox.cc (post, sendCall and writeLoop: the writing turn, and the writer task
// of echoes, replies and calls that found the stream busy).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/log.h"
#include "gateway/netconn.h"
#include "gateway/options.h"
#include "gateway/protocol.h"
#include "gateway/throttle.h"
#include "tools/result.h"

namespace ozmo::gateway {

class ConnectionPool;
class ZgwConn;

// What a connection takes from the client that owns it. The client outlives its pool and connections.
struct ConnContext {
  const ZgwClientOptions* options;
  const GatewayLog* log;
  // A server call read from the connection; the client serves it and posts the reply on `conn`.
  std::function<void(ZgwMessage request, std::shared_ptr<ZgwConn> conn)> serve;
};

// The waiting slot of one outstanding call: a queue of capacity one, filled by the reply, by the close of
// the connection or by the failed write of the call, whichever comes first.
class WaitSlot {
 public:
  struct Delivery {
    ZgwMessage message;
    bool connection_closed = false;           // Filled by close(), not by a reply.
    std::optional<tools::Error> write_error;  // The call's bytes could not be sent.
  };

  // Never blocks: false, and nothing stored, when the slot is full already.
  bool Offer(ZgwMessage message);
  bool OfferClosed();
  bool OfferWriteError(tools::Error error);
  // What came within `timeout`, or nothing.
  std::optional<Delivery> WaitFor(std::chrono::milliseconds timeout);

 private:
  bool offer(Delivery delivery);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Delivery> delivery_;  // Guarded by mu_.
};

class ZgwConn : public std::enable_shared_from_this<ZgwConn> {
 public:
  // `context` and `pool` must outlive the connection.
  ZgwConn(uint32_t connId, std::unique_ptr<NetConn> conn, const ConnContext& context, ConnectionPool* pool);
  ZgwConn(const ZgwConn&) = delete;
  ZgwConn& operator=(const ZgwConn&) = delete;
  ~ZgwConn();

  uint32_t ConnId() const { return connId_; }
  ConnectionPool& Pool() const { return *pool_; }
  bool Closed() const { return closed_.load(); }

  // Encodes and sends one message; no reply is expected. Failures are logged and returned; the connection
  // stays open (its reader notices a broken stream).
  tools::Result<void> write(const ZgwMessage& message);
  // Encodes and sends one call, then waits up to the reply wait for the reply with its sync identifier:
  // the reply, or "encode wrong", the write error, "dup msg id", "request timeout" (kRequestTimeout),
  // "connection closed" (kConnectionClosed).
  tools::Result<ZgwMessage> writeSync(const ZgwMessage& message);
  // Ends the connection: removes it from the pool, closes the stream (waking the reader) and fails every
  // waiting call with "connection closed". Idempotent.
  void close();

  // The reader task's body: decodes and dispatches until the stream fails, then closes the connection.
  void readLoop();

  // Sends the encoded call whose reply `slot` waits for. When no other task is writing on the connection
  // the caller writes itself, and then sends what others queued meanwhile (a few batches at most, then it
  // hands the rest to the writer task); when one is, the bytes join the queue of messages it sends, and the
  // call returns at once: a failed write of them reaches the slot, and a close of the connection fails
  // every waiting slot anyway. So a call costs no wake-up of the writer task and no wait for its turn.
  // Returns the error of a write made here.
  tools::Result<void> sendCall(std::string bytes, const std::shared_ptr<WaitSlot>& slot);

  // What the writer task sends: echoes of the server's heartbeats, which may be lost, and replies to the
  // server's calls, which may not.
  enum class Outgoing { kEcho, kReply };
  // Queues `message` for the writer task. When the queue is full, the oldest queued echo is dropped (and
  // counted) to make room; an echo that still finds no room is dropped itself. A reply waits up to the
  // write deadline for room; one that finds none closes the connection, as does a reply whose write fails:
  // the server then sees the connection end instead of waiting for an answer that never comes.
  void post(const ZgwMessage& message, Outgoing kind);
  // The writer task's body: sends what post queued until the connection closes.
  void writeLoop();
  // Echoes dropped for want of room since the connection opened.
  uint64_t droppedEchoes() const { return dropped_echoes_.load(); }
  // The most messages and bytes the writer's queue has held at once since the connection opened.
  struct QueuePeak {
    size_t messages = 0;
    size_t bytes = 0;
  };
  QueuePeak queuePeak() {
    std::lock_guard lock(out_mu_);
    return peak_;
  }

 private:
  struct Outbound {
    std::string bytes;
    Outgoing kind;
    std::shared_ptr<WaitSlot> call;  // Set for a call's bytes: its slot learns of a failed write.
  };

  void dispatch(ZgwMessage message);
  // A reply, from the reader task: handed to its waiting call, or logged and dropped.
  void deliver(ZgwMessage reply);

  // The waiting slots of the calls on this connection, by request id; a reply finds its call by the
  // request id and the caller's identity (vpc, ip, process flag), as a sync identifier would. addChannel
  // refuses a request id that is there already.
  bool addChannel(const ZgwMessage& request, std::shared_ptr<WaitSlot> slot);
  // Removes and returns the slot that `reply` answers, or nullptr.
  std::shared_ptr<WaitSlot> takeChannel(const ZgwMessage& reply);
  // Removes the entry of `request` if it is still `slot`.
  void removeChannel(const ZgwMessage& request, const WaitSlot* slot);

  // Sends what is queued, batch by batch, while this task holds the writing turn; then gives the turn up.
  // With `rounds`, after that many batches it passes what is left, and the turn, to the writer task.
  void drain(std::optional<int> rounds);
  // Appends to the queue; out_mu_ held.
  void enqueue(Outbound next) {
    out_bytes_ += next.bytes.size();
    out_.push_back(std::move(next));
    peak_.messages = std::max(peak_.messages, out_.size());
    peak_.bytes = std::max(peak_.bytes, out_bytes_);
  }

  const uint32_t connId_;
  const std::unique_ptr<NetConn> conn_;
  const ConnContext& context_;
  ConnectionPool* const pool_;
  std::atomic<bool> closed_{false};
  const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();

  // The caller's identity of a waiting call, to match its reply.
  struct Waiting {
    std::shared_ptr<WaitSlot> slot;
    std::string vpc;
    uint64_t ip = 0;
    std::string flag;
  };
  // Split by request id, so callers registering and the reader delivering seldom meet on one lock (the
  // reader would otherwise sleep on it, and hold up every reply behind it).
  struct Channels {
    std::mutex mu;  // Guards map.
    std::unordered_map<uint64_t, Waiting> map;
  };
  static constexpr size_t kChannelShards = 16;
  Channels& channels(uint64_t reqId) { return channels_[reqId % kChannelShards]; }
  std::array<Channels, kChannelShards> channels_;

  std::mutex out_mu_;                 // Guards the queue below.
  std::condition_variable out_cv_;    // The writer waits for messages.
  std::condition_variable out_room_;  // Replies wait for room.
  std::deque<Outbound> out_;
  size_t out_bytes_ = 0;
  QueuePeak peak_;
  // The writing turn: a task (a caller or the writer task) is sending and sends all that is queued before
  // it gives the turn up, so what joins the queue meanwhile needs no wake-up.
  bool writing_ = false;
  bool handed_over_ = false;  // A caller passed the turn to the writer task.
  std::atomic<uint64_t> dropped_echoes_{0};
  LogThrottle drop_log_;
  LogThrottle write_log_;
};

}  // namespace ozmo::gateway
