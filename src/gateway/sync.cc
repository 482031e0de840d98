// Matching replies to the calls that wait for them.
#include "gateway/conn.h"
#include "gateway/errors.h"

namespace ozmo::gateway {

tools::Result<ZgwMessage> ZgwConn::writeSync(const ZgwMessage& request) {
  auto encoded = request.Encode();
  if (!encoded.ok) return tools::Fail(std::string(kErrEncodeWrong));
  auto slot = std::make_shared<WaitSlot>();
  // Registered before the bytes go out, so a reply that comes at once finds its slot.
  if (!addChannel(request, slot)) return tools::Fail(std::string(kErrDupMsgId));
  if (auto ok = sendCall(std::move(encoded.bytes), slot); !ok) {
    removeChannel(request, slot.get());
    return tools::Fail(ok.error());
  }
  auto delivery = slot->WaitFor(context_.options->reply_wait);
  // A reply's delivery took the entry out already; a time-out, a close or a failed write leaves it.
  const bool replied = delivery && !delivery->connection_closed && !delivery->write_error;
  if (!replied) removeChannel(request, slot.get());
  if (!delivery) return tools::Fail(tools::ErrorKind::kRequestTimeout, kErrRequestTimeout);
  if (delivery->write_error) return tools::Fail(std::move(*delivery->write_error));
  if (delivery->connection_closed)
    return tools::Fail(tools::ErrorKind::kConnectionClosed, kErrConnectionClosed);
  return std::move(delivery->message);
}

void ZgwConn::deliver(ZgwMessage reply) {
  if (auto slot = takeChannel(reply)) {
    slot->Offer(std::move(reply));
    return;
  }
  context_.log->Info("can not find channel by msgId:{}, connId: {}", reply.getSyncId(), connId_);
}

}  // namespace ozmo::gateway
