#include "gateway/conn.h"

#include <vector>

#include "gateway/errors.h"
#include "gateway/pool.h"

namespace ozmo::gateway {

bool WaitSlot::offer(Delivery delivery) {
  {
    std::lock_guard lock(mu_);
    if (delivery_) return false;
    delivery_ = std::move(delivery);
  }
  cv_.notify_one();
  return true;
}

bool WaitSlot::Offer(ZgwMessage message) { return offer(Delivery{std::move(message), false}); }

// The flag tells this marker from a reply whose inner message has the same text.
bool WaitSlot::OfferClosed() {
  ZgwMessage marker;
  marker.SetInnerMsg(std::string(kErrConnectionClosed));
  return offer(Delivery{std::move(marker), true});
}

bool WaitSlot::OfferWriteError(tools::Error error) { return offer(Delivery{{}, false, std::move(error)}); }

std::optional<WaitSlot::Delivery> WaitSlot::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return delivery_.has_value(); })) return std::nullopt;
  // The moved-from optional still holds a value, so the slot stays full and later offers are
  // refused.
  return std::move(delivery_);
}

ZgwConn::ZgwConn(uint32_t connId, std::unique_ptr<NetConn> conn, const ConnContext& context,
                 ConnectionPool* pool)
    : connId_(connId),
      conn_(std::move(conn)),
      context_(context),
      pool_(pool),
      drop_log_(context.options->log_throttle),
      write_log_(context.options->log_throttle) {}

ZgwConn::~ZgwConn() = default;

tools::Result<void> ZgwConn::write(const ZgwMessage& message) {
  const GatewayLog& log = *context_.log;
  auto encoded = message.Encode();
  if (!encoded.ok) {
    log.Warn("{}", kErrEncodeWrong);
    return tools::Fail(std::string(kErrEncodeWrong));
  }
  if (auto ok = conn_->Write(encoded.bytes); !ok) {
    log.Warn("gateway write err : {}", ok.error().text());
    return ok;
  }
  return {};
}

void ZgwConn::close() {
  if (closed_.exchange(true)) return;
  context_.log->Info("close conn, connId : {}", connId_);
  // One that ends soon after its dial (a server that drops the agent at its handshake) is a failed dial.
  const bool lasted = std::chrono::steady_clock::now() - opened_ >= context_.options->redial_stable;
  pool_->remove(connId_, this, lasted);
  conn_->Close();
  std::deque<Outbound> unsent;
  {
    // Under the queue's lock, so the writer task cannot miss the wake-up between its check and its wait.
    std::lock_guard lock(out_mu_);
    unsent.swap(out_);
    out_bytes_ = 0;
  }
  out_cv_.notify_all();
  out_room_.notify_all();
  // Each waiter removes its own entry.
  std::vector<std::shared_ptr<WaitSlot>> waiting;
  for (Channels& shard : channels_) {
    std::lock_guard lock(shard.mu);
    for (auto& [id, w] : shard.map) waiting.push_back(w.slot);
  }
  for (auto& slot : waiting) slot->OfferClosed();
}

bool ZgwConn::addChannel(const ZgwMessage& request, std::shared_ptr<WaitSlot> slot) {
  Waiting w{std::move(slot), request.ClientVpcId(), request.ClientIp(), request.ClientProcessFlag()};
  Channels& shard = channels(request.ReqId());
  std::lock_guard lock(shard.mu);
  // An entry with the same id is left untouched and the result is false.
  return shard.map.emplace(request.ReqId(), std::move(w)).second;
}

std::shared_ptr<WaitSlot> ZgwConn::takeChannel(const ZgwMessage& reply) {
  Channels& shard = channels(reply.ReqId());
  // Finding and erasing share one lock, so a second reply with the same id gets nullptr.
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(reply.ReqId());
  if (it == shard.map.end()) return nullptr;
  const Waiting& w = it->second;
  if (w.ip != reply.ClientIp() || w.vpc != reply.ClientVpcId() || w.flag != reply.ClientProcessFlag()) {
    return nullptr;  // Another caller's id: not this call's reply.
  }
  auto slot = std::move(it->second.slot);
  shard.map.erase(it);
  return slot;
}

void ZgwConn::removeChannel(const ZgwMessage& request, const WaitSlot* slot) {
  Channels& shard = channels(request.ReqId());
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(request.ReqId());
  // The pointer check spares an entry that another call has filed under the same id.
  if (it != shard.map.end() && it->second.slot.get() == slot) shard.map.erase(it);
}

}  // namespace ozmo::gateway
