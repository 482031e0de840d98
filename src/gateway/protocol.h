// The gateway message: one record type for calls, replies, server calls and heartbeats, and its binary
// codec (layout in docs/gateway_message_format.md). A message is a plain value; a ZgwMessage is not safe
// for concurrent modification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/bufio.h"
#include "tools/result.h"

namespace ozmo::gateway {

inline constexpr uint8_t kMessageTypeHeartbeat = 1;
inline constexpr uint8_t kMessageTypeCall = 2;
inline constexpr uint8_t kDirectionRequest = 1;
inline constexpr uint8_t kDirectionResponse = 2;

// Body compression modes; any other value is sent plain.
inline constexpr uint32_t kVersionPlain = 1;
inline constexpr uint32_t kVersionGzipBoth = 2;
inline constexpr uint32_t kVersionGzipRequest = 3;
inline constexpr uint32_t kVersionGzipResponse = 4;

inline constexpr uint32_t kInnerCodeSuccess = 0;
inline constexpr uint32_t kInnerCodeNoHandler = 8034;
inline constexpr uint32_t kInnerCodeHandlerFailed = 8035;
// The gateway's own code for a call that could not be served in time; the agent answers it, with
// kMsgBusy, to a server call that finds its handler threads and their backlog full.
inline constexpr uint32_t kInnerCodeBusy = 510;
inline constexpr std::string_view kMsgBusy = "timeout";

inline constexpr std::string_view kDefaultInnerMsg = "ok";

// Length prefixes above these fail Decode before anything is allocated for the field. Nothing the agent
// receives (replies to its calls, the server's calls) is legitimately larger than kMaxBodyLength.
inline constexpr uint32_t kMaxStringLength = 1u << 20;
inline constexpr uint32_t kMaxBodyLength = 16u << 20;
// A compressed body that inflates beyond this is treated like one that does not inflate at all; inflating
// stops at the bound.
inline constexpr size_t kMaxPlainBodyLength = kMaxBodyLength;

// Bytes of a message without its strings and body.
inline constexpr size_t kFixedPartSize = 63;

// The dotted IPv4 text as the clientIp number: the parts shifted by 24, 16, 8 and 0 and or-ed; a part that
// is not a plain decimal number counts as 0, parts after the fourth are ignored.
uint64_t IpToNumber(std::string_view dotted);

// True when a message of this version and direction carries a gzip body on the wire.
bool BodyCompressed(uint32_t version, uint8_t direction);

class ZgwMessage {
 public:
  struct Encoded {
    std::string bytes;
    bool ok = false;
  };

  ZgwMessage() = default;

  // The wire form, built in one buffer. ok is false when the body cannot be compressed (bytes then stop
  // before the body) or a string or the body exceeds its 32-bit length (no bytes); the caller must then
  // send nothing.
  Encoded Encode() const;

  // Reads one message from `reader` into this record. On failure the fields read so far stay set and the
  // stream is no longer at a message boundary: the caller must close it. A body that should be gzip but is
  // not decodes as an empty body without an error.
  tools::Result<void> Decode(BufferedReader& reader);

  // "clientVpcId-clientIp-clientProcessFlag-reqId": what a reply is matched to its request by.
  std::string getSyncId() const;

  uint32_t BodyLength() const { return bodyLength_; }
  void SetBodyLength(uint32_t v) { bodyLength_ = v; }
  uint64_t ReqId() const { return reqId_; }
  void SetReqId(uint64_t v) { reqId_ = v; }
  uint8_t MessageType() const { return messageType_; }
  void SetMessageType(uint8_t v) { messageType_ = v; }
  uint8_t MessageDirection() const { return messageDirection_; }
  void SetMessageDirection(uint8_t v) { messageDirection_ = v; }
  uint8_t Caller() const { return caller_; }
  void SetCaller(uint8_t v) { caller_ = v; }
  uint64_t ClientIp() const { return clientIp_; }
  void SetClientIp(uint64_t v) { clientIp_ = v; }
  uint32_t ClientVpcIdLength() const { return clientVpcIdLength_; }
  void SetClientVpcIdLength(uint32_t v) { clientVpcIdLength_ = v; }
  const std::string& ClientVpcId() const { return clientVpcId_; }
  void SetClientVpcId(std::string v) { clientVpcId_ = std::move(v); }
  uint32_t ServerNameLength() const { return serverNameLength_; }
  void SetServerNameLength(uint32_t v) { serverNameLength_ = v; }
  const std::string& ServerName() const { return serverName_; }
  void SetServerName(std::string v) { serverName_ = std::move(v); }
  uint32_t TimeoutMs() const { return timeoutMs_; }
  void SetTimeoutMs(uint32_t v) { timeoutMs_ = v; }
  uint32_t ClientProcessFlagLength() const { return clientProcessFlagLength_; }
  void SetClientProcessFlagLength(uint32_t v) { clientProcessFlagLength_ = v; }
  const std::string& ClientProcessFlag() const { return clientProcessFlag_; }
  void SetClientProcessFlag(std::string v) { clientProcessFlag_ = std::move(v); }
  uint32_t InnerCode() const { return innerCode_; }
  void SetInnerCode(uint32_t v) { innerCode_ = v; }
  uint32_t InnerMsgLength() const { return innerMsgLength_; }
  void SetInnerMsgLength(uint32_t v) { innerMsgLength_ = v; }
  const std::string& InnerMsg() const { return innerMsg_; }
  void SetInnerMsg(std::string v) { innerMsg_ = std::move(v); }
  uint32_t ConnectionId() const { return connectionId_; }
  void SetConnectionId(uint32_t v) { connectionId_ = v; }
  uint32_t HandlerNameLength() const { return handlerNameLength_; }
  void SetHandlerNameLength(uint32_t v) { handlerNameLength_ = v; }
  const std::string& HandlerName() const { return handlerName_; }
  void SetHandlerName(std::string v) { handlerName_ = std::move(v); }
  uint32_t OuterReqIdLength() const { return outerReqIdLength_; }
  void SetOuterReqIdLength(uint32_t v) { outerReqIdLength_ = v; }
  const std::string& OuterReqId() const { return outerReqId_; }
  void SetOuterReqId(std::string v) { outerReqId_ = std::move(v); }
  uint32_t Version() const { return version_; }
  void SetVersion(uint32_t v) { version_ = v; }
  // The body uncompressed, unless marked as already compressed.
  const std::string& Body() const { return body_; }
  void SetBody(std::string v) { body_ = std::move(v); }
  // The body set is gzip already (a sender that compressed it ahead of the call): Encode writes it as it
  // is where the version and direction call for a gzip body, instead of compressing it again.
  bool BodyGzipped() const { return bodyGzipped_; }
  void SetBodyGzipped(bool v) { bodyGzipped_ = v; }
  // Moves the body out, leaving it empty.
  std::string TakeBody() { return std::exchange(body_, {}); }

 private:
  tools::Result<void> decodeFields(BufferedReader& reader);

  // The length fields hold what Decode read; Encode writes the actual lengths.
  uint32_t bodyLength_ = 0;  // As on the wire, after compression.
  uint64_t reqId_ = 0;
  uint8_t messageType_ = 0;
  uint8_t messageDirection_ = 0;
  uint8_t caller_ = 0;
  uint64_t clientIp_ = 0;
  uint32_t clientVpcIdLength_ = 0;
  std::string clientVpcId_;
  uint32_t serverNameLength_ = 0;
  std::string serverName_;
  uint32_t timeoutMs_ = 0;
  uint32_t clientProcessFlagLength_ = 0;
  std::string clientProcessFlag_;
  uint32_t innerCode_ = 0;
  uint32_t innerMsgLength_ = 0;
  std::string innerMsg_{kDefaultInnerMsg};
  uint32_t connectionId_ = 0;
  uint32_t handlerNameLength_ = 0;
  std::string handlerName_;
  uint32_t outerReqIdLength_ = 0;
  std::string outerReqId_;
  uint32_t version_ = kVersionPlain;
  std::string body_;
  bool bodyGzipped_ = false;
};

}  // namespace ozmo::gateway
