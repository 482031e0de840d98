// The reader task of a connection.
#include "gateway/bufio.h"
#include "gateway/conn.h"
#include "tools/panic.h"

namespace ozmo::gateway {

namespace {

// Replies to concurrent calls arrive back to back; a buffer that holds several of them serves them with one
// read, and a message header costs at most a couple.
constexpr size_t kReaderBufferSize = 16 << 10;

}  // namespace

void ZgwConn::readLoop() {
  const GatewayLog& log = *context_.log;
  log.Info("start reader coroutine {}", connId_);
  std::string error_text;
  ZgwMessage last;
  // A failure escaping the dispatch ends the loop like a stream error: the connection must still close.
  tools::Guarded([&] {
    BufferedReader reader(conn_.get(), kReaderBufferSize);
    for (;;) {
      ZgwMessage message;
      if (auto ok = message.Decode(reader); !ok) {
        error_text = ok.error().text();
        last = std::move(message);
        return;
      }
      dispatch(std::move(message));
    }
  });
  if (error_text.empty()) error_text = "reader task failed";
  if (last.ReqId() != 0 && !last.OuterReqId().empty()) {
    log.Warn("exit read coroutine, error:{}, reqId:{}, outerReqId:{}", error_text, last.ReqId(),
             last.OuterReqId());
  } else {
    log.Warn("exit read coroutine, error:{}", error_text);
  }
  close();
}

void ZgwConn::dispatch(ZgwMessage message) {
  const uint8_t type = message.MessageType();
  const uint8_t direction = message.MessageDirection();
  if (type == kMessageTypeCall && direction == kDirectionResponse) {
    deliver(std::move(message));
  } else if (type == kMessageTypeCall && direction == kDirectionRequest) {
    context_.serve(std::move(message), shared_from_this());
  } else if (type == kMessageTypeHeartbeat && direction == kDirectionResponse) {
    // The server's answer to our heartbeat: nothing to do.
  } else if (type == kMessageTypeHeartbeat && direction == kDirectionRequest) {
    message.SetMessageDirection(kDirectionResponse);
    post(message, Outgoing::kEcho);
  } else {
    context_.log->Warn(
        "unknown message type:{}, direction:{}, reqId:{}, serverName:{}, handlerName:{}, outerReqId:{}, "
        "innerCode:{}, innerMsg:{}, connectionId:{}, bodyLength:{}",
        type, direction, message.ReqId(), message.ServerName(), message.HandlerName(), message.OuterReqId(),
        message.InnerCode(), message.InnerMsg(), message.ConnectionId(), message.BodyLength());
  }
}

}  // namespace ozmo::gateway
