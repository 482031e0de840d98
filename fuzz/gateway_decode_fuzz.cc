// Feeds arbitrary bytes to the gateway decoder the way a connection's reader task does: messages one
// after another from one buffered stream, in uneven source reads. Every message that decodes must come
// back unchanged from a further encode and decode.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/bufio.h"
#include "gateway/protocol.h"
#include "tools/log.h"

namespace {

using ozmo::gateway::BufferedReader;
using ozmo::gateway::StringSource;
using ozmo::gateway::ZgwMessage;

constexpr int kMaxMessages = 16;

bool sameFields(const ZgwMessage& a, const ZgwMessage& b) {
  return a.ReqId() == b.ReqId() && a.MessageType() == b.MessageType() &&
         a.MessageDirection() == b.MessageDirection() && a.Caller() == b.Caller() &&
         a.ClientIp() == b.ClientIp() && a.ClientVpcId() == b.ClientVpcId() &&
         a.ServerName() == b.ServerName() && a.TimeoutMs() == b.TimeoutMs() &&
         a.ClientProcessFlag() == b.ClientProcessFlag() && a.InnerCode() == b.InnerCode() &&
         a.InnerMsg() == b.InnerMsg() && a.ConnectionId() == b.ConnectionId() &&
         a.HandlerName() == b.HandlerName() && a.OuterReqId() == b.OuterReqId() &&
         a.Version() == b.Version() && a.Body() == b.Body();
}

void checkRoundTrip(const ZgwMessage& decoded) {
  const ZgwMessage::Encoded encoded = decoded.Encode();
  if (!encoded.ok) std::abort();
  StringSource source(encoded.bytes);
  BufferedReader reader(&source);
  ZgwMessage again;
  if (!again.Decode(reader) || !sameFields(decoded, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Undecodable gzip bodies are expected here; their warnings would only slow the run.
  ozmo::tools::log::SetLevel(ozmo::tools::log::Level::kError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StringSource source(std::string(reinterpret_cast<const char*>(data), size), 1 + size % 17);
  BufferedReader reader(&source, 128);
  for (int i = 0; i < kMaxMessages; ++i) {
    ZgwMessage message;
    if (!message.Decode(reader)) break;
    (void)message.getSyncId();
    checkRoundTrip(message);
  }
  return 0;
}
