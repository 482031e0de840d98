// The writer task of a connection: echoes and replies leave through one bounded queue instead of a thread
// each, so a server that floods the agent and stops reading costs a queue, not a thread per message.
#include "gateway/conn.h"
#include "gateway/errors.h"
#include "gateway/gateway.h"
#include "gateway/pool.h"

namespace ozmo::gateway {

namespace {

// What one write takes from the queue at most.
constexpr size_t kMaxWriteBatch = 256 << 10;

}  // namespace

void ZgwConn::post(const ZgwMessage& message, Outgoing kind) {
  ZgwClient& client = pool_->Client();
  auto encoded = message.Encode();
  if (!encoded.ok) {
    client.Log().Warn("{}", kErrEncodeWrong);
    return;
  }
  const ZgwClientOptions& options = client.Options();
  const size_t size = encoded.bytes.size();
  auto full = [&] {
    return !out_.empty() &&
           (out_.size() >= options.write_queue_messages || out_bytes_ + size > options.write_queue_bytes);
  };
  bool refused = false;
  uint64_t dropped = 0;
  {
    std::unique_lock lock(out_mu_);
    if (Closed()) return;
    for (auto it = out_.begin(); full() && it != out_.end();) {
      if (it->kind != Outgoing::kEcho) {
        ++it;
        continue;
      }
      out_bytes_ -= it->bytes.size();
      it = out_.erase(it);
      ++dropped;
    }
    if (full() && kind == Outgoing::kReply) {
      // A queue of replies only: wait for the writer to make room, which also holds up the reader (and so
      // the server's next calls) when it posts. A writer that cannot send for this long has failed anyway.
      out_room_.wait_for(lock, options.write_timeout, [&] { return Closed() || !full(); });
      if (Closed()) return;
    }
    if (full()) {
      refused = true;
      if (kind == Outgoing::kEcho) ++dropped;
    } else {
      out_bytes_ += size;
      out_.push_back(Outbound{std::move(encoded.bytes), kind});
    }
  }
  out_cv_.notify_one();
  if (dropped > 0) {
    const uint64_t total = dropped_echoes_.fetch_add(dropped) + dropped;
    if (auto held = drop_log_.Pass()) {
      client.Log().Warn("gateway write queue full, heartbeat echoes dropped: {}, connId : {}{}", total,
                        connId_, LogThrottle::Summary(*held));
    }
  }
  if (refused && kind == Outgoing::kReply) {
    client.Log().Warn("gateway write queue full of replies, closing connection, reqId:{}, connId : {}",
                      message.ReqId(), connId_);
    close();
  }
}

void ZgwConn::writeLoop() {
  ZgwClient& client = pool_->Client();
  std::string batch;
  for (;;) {
    bool has_reply = false;
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, [&] { return !out_.empty() || Closed(); });
      if (Closed()) return;
      batch.clear();
      while (!out_.empty() && (batch.empty() || batch.size() + out_.front().bytes.size() <= kMaxWriteBatch)) {
        Outbound& next = out_.front();
        has_reply = has_reply || next.kind == Outgoing::kReply;
        out_bytes_ -= next.bytes.size();
        if (batch.empty()) {
          batch = std::move(next.bytes);
        } else {
          batch.append(next.bytes);
        }
        out_.pop_front();
      }
    }
    out_room_.notify_all();
    if (auto ok = conn_->Write(batch); !ok) {
      if (auto held = write_log_.Pass()) {
        client.Log().Warn("gateway write err : {}{}", ok.error().text(), LogThrottle::Summary(*held));
      }
      if (has_reply) {
        close();
        return;
      }
    }
    // A batch of a flood can be large; keep no more than one write's worth between floods.
    if (batch.capacity() > kMaxWriteBatch) std::string().swap(batch);
  }
}

}  // namespace ozmo::gateway
