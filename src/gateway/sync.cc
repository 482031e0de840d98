// Matching replies to the calls that wait for them.
#include "gateway/errors.h"
#include "gateway/gateway.h"

namespace ozmo::gateway {

tools::Result<ZgwMessage> ZgwClient::wait(ZgwConn& conn, const ZgwMessage& request, std::string bytes) {
  auto slot = std::make_shared<WaitSlot>();
  // Registered before the bytes go out, so a reply that comes at once finds its slot.
  if (!conn.addChannel(request, slot)) return tools::Fail(std::string(kErrDupMsgId));
  if (auto ok = conn.sendCall(std::move(bytes), slot); !ok) {
    conn.removeChannel(request, slot.get());
    return tools::Fail(ok.error());
  }
  auto delivery = slot->WaitFor(options_.reply_wait);
  // A reply's delivery took the entry out already; a time-out, a close or a failed write leaves it.
  const bool replied = delivery && !delivery->connection_closed && !delivery->write_error;
  if (!replied) conn.removeChannel(request, slot.get());
  if (!delivery) return tools::Fail(tools::ErrorKind::kRequestTimeout, kErrRequestTimeout);
  if (delivery->write_error) return tools::Fail(std::move(*delivery->write_error));
  if (delivery->connection_closed)
    return tools::Fail(tools::ErrorKind::kConnectionClosed, kErrConnectionClosed);
  return std::move(delivery->message);
}

void ZgwClient::notify(ZgwConn& conn, ZgwMessage reply) {
  if (auto slot = conn.takeChannel(reply)) {
    slot->Offer(std::move(reply));
    return;
  }
  log_.Info("can not find channel by msgId:{}, connId: {}", reply.getSyncId(), conn.ConnId());
}

}  // namespace ozmo::gateway
