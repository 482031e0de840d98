// The writing side of a connection: echoes, replies and the calls that find the stream busy leave through
// one bounded queue instead of a thread each, so a server that floods the agent and stops reading costs a
// queue, not a thread per message. Whichever task holds the writing turn sends the queue: the writer task,
// or a caller that found the stream idle and wrote its own call.
#include <optional>
#include <vector>

#include "gateway/conn.h"
#include "gateway/errors.h"

namespace ozmo::gateway {

namespace {

// What one write takes from the queue at most.
constexpr size_t kMaxWriteBatch = 256 << 10;
// Batches a caller sends for others after its own before it passes the rest to the writer task, so a
// call's own wait for its reply is held up by a bounded amount of others' writing.
constexpr int kCallerRounds = 4;

}  // namespace

void ZgwConn::post(const ZgwMessage& message, Outgoing kind) {
  const GatewayLog& log = *context_.log;
  auto encoded = message.Encode();
  if (!encoded.ok) {
    log.Warn("{}", kErrEncodeWrong);
    return;
  }
  const ZgwClientOptions& options = *context_.options;
  const size_t size = encoded.bytes.size();
  auto full = [&] {
    return !out_.empty() &&
           (out_.size() >= options.write_queue_messages || out_bytes_ + size > options.write_queue_bytes);
  };
  bool refused = false;
  bool wake = false;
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
      enqueue(Outbound{std::move(encoded.bytes), kind, nullptr});
      // A task that holds the writing turn sends it before giving the turn up.
      wake = !writing_;
    }
  }
  if (wake) out_cv_.notify_one();
  if (dropped > 0) {
    const uint64_t total = dropped_echoes_.fetch_add(dropped) + dropped;
    if (auto held = drop_log_.Pass()) {
      log.Warn("gateway write queue full, heartbeat echoes dropped: {}, connId : {}{}", total, connId_,
               LogThrottle::Summary(*held));
    }
  }
  if (refused && kind == Outgoing::kReply) {
    log.Warn("gateway write queue full of replies, closing connection, reqId:{}, connId : {}",
             message.ReqId(), connId_);
    close();
  }
}

tools::Result<void> ZgwConn::sendCall(std::string bytes, const std::shared_ptr<WaitSlot>& slot) {
  const ZgwClientOptions& options = *context_.options;
  {
    std::lock_guard lock(out_mu_);
    if (writing_ && !Closed()) {
      const bool room = out_.size() < options.write_queue_messages &&
                        out_bytes_ + bytes.size() <= options.write_queue_bytes;
      if (room) {
        // Kind kReply: a queue full of calls makes a server's reply wait for room, not an echo's drop.
        enqueue(Outbound{std::move(bytes), Outgoing::kReply, slot});
        return {};
      }
    }
    // A full queue, or a closed connection: write here, behind whatever the stream is sending already.
    if (writing_ || Closed()) return conn_->Write(bytes);
    writing_ = true;
  }
  auto result = conn_->Write(bytes);
  drain(kCallerRounds);
  return result;
}

void ZgwConn::drain(std::optional<int> rounds) {
  std::string batch;
  std::vector<std::shared_ptr<WaitSlot>> calls;
  for (int round = 0;; ++round) {
    bool has_reply = false;
    batch.clear();
    calls.clear();
    {
      std::lock_guard lock(out_mu_);
      if (out_.empty() || Closed()) {
        writing_ = false;
        return;
      }
      if (rounds && round >= *rounds) {
        handed_over_ = true;  // writing_ stays set: what queues meanwhile waits for the writer task.
        out_cv_.notify_one();
        return;
      }
      while (!out_.empty() && (batch.empty() || batch.size() + out_.front().bytes.size() <= kMaxWriteBatch)) {
        Outbound& next = out_.front();
        if (next.call) {
          calls.push_back(std::move(next.call));
        } else {
          has_reply = has_reply || next.kind == Outgoing::kReply;
        }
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
        context_.log->Warn("gateway write err : {}{}", ok.error().text(), LogThrottle::Summary(*held));
      }
      for (auto& call : calls) call->OfferWriteError(ok.error());
      if (has_reply) {
        close();
        std::lock_guard lock(out_mu_);
        writing_ = false;
        return;
      }
    }
    // A batch of a flood can be large; keep no more than one write's worth between floods.
    if (batch.capacity() > kMaxWriteBatch) std::string().swap(batch);
  }
}

void ZgwConn::writeLoop() {
  for (;;) {
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, [&] { return Closed() || handed_over_ || (!writing_ && !out_.empty()); });
      if (Closed()) return;
      handed_over_ = false;
      writing_ = true;
    }
    drain(std::nullopt);
  }
}

}  // namespace ozmo::gateway
