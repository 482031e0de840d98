/*
 * Turns a ZgwMessage into its wire bytes and back. Encode settles the body first, because its
 * final size opens the message, then writes the header fields and puts the body last; decodeFields
 * reads in the same order, and Decode wraps it to turn exceptions into errors. Integers are
 * big-endian, and each string follows its own 32-bit length. BodyCompressed decides on both sides
 * whether the body is gzip, so sender and receiver must see the same version and direction. A
 * field added to one side needs the same place in the other and its fixed bytes counted in
 * kFixedPartSize.
 */
#include "gateway/protocol.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>

#include "tools/file.h"
#include "tools/log.h"
#include "tools/stack.h"

namespace ozmo::gateway {

namespace log = tools::log;

namespace {

// Long fields are read in growing steps, so a false length costs no more memory than the bytes behind it.
constexpr size_t kReadStep = 64 << 10;

void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

// Most significant byte first on any host: a uint32_t 258 becomes 00 00 01 02. The width comes
// from T, so changing the type of a message field changes the wire format.
template <class T>
void putInt(std::string& out, T v) {
  char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(v >> (8 * (sizeof(T) - 1 - i)));
  out.append(bytes, sizeof(T));
}

// The cast would cut a size above 32 bits; Encode rules that out with fits32 before it writes
// anything.
void putString(std::string& out, const std::string& s) {
  putInt<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// The reverse of putInt; `out` keeps its old value when the stream fails.
template <class T>
tools::Result<void> readInt(BufferedReader& reader, T& out) {
  unsigned char bytes[sizeof(T)];
  if (auto ok = reader.ReadFull(reinterpret_cast<char*>(bytes), sizeof(T)); !ok) return ok;
  T v = 0;
  for (unsigned char b : bytes) v = static_cast<T>(v << 8) | b;
  out = v;
  return {};
}

tools::Result<void> readU8(BufferedReader& reader, uint8_t& out) {
  auto b = reader.ReadByte();
  if (!b) return tools::Fail(b.error());
  out = *b;
  return {};
}

tools::Result<void> readBytes(BufferedReader& reader, size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    const size_t done = out.size();
    // Each step at most doubles what has already arrived: 300 KiB is read as 64, 64, 128 and 44
    // KiB.
    const size_t step = std::min(n - done, std::max(kReadStep, done));
    out.resize(done + step);
    if (auto ok = reader.ReadFull(out.data() + done, step); !ok) {
      // A stream that ends after an earlier step ended inside the field, so it must not pass for
      // an orderly end between messages.
      if (done > 0 && IsEof(ok.error())) return tools::Fail(std::string(kUnexpectedEof));
      return ok;
    }
  }
  return {};
}

// The value is only replaced once it has been read whole.
tools::Result<void> readString(BufferedReader& reader, std::string_view name, uint32_t& length,
                               std::string& value) {
  if (auto ok = readInt(reader, length); !ok) return ok;
  // A length of exactly kMaxStringLength is accepted. The caller's length field is already set
  // here, so after a refusal it shows the refused value.
  if (length > kMaxStringLength) {
    return tools::Failf("gateway: {} length {} exceeds limit {}", name, length, kMaxStringLength);
  }
  std::string read;
  if (auto ok = readBytes(reader, length, read); !ok) return ok;
  value = std::move(read);
  return {};
}

bool fits32(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

uint64_t IpToNumber(std::string_view dotted) {
  static constexpr int kShifts[] = {24, 16, 8, 0};
  uint64_t out = 0;
  size_t pos = 0;
  for (int shift : kShifts) {
    const size_t dot = dotted.find('.', pos);
    const std::string_view part = dotted.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    uint64_t v = 0;
    const char* end = part.data() + part.size();
    // from_chars stops at the first character that is no digit, so p != end is what turns "12a"
    // into 0 instead of 12; an empty part fails through ec.
    if (auto [p, ec] = std::from_chars(part.data(), end, v); ec != std::errc() || p != end) v = 0;
    out |= v << shift;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

bool BodyCompressed(uint32_t version, uint8_t direction) {
  switch (version) {
    case kVersionGzipBoth:
      return true;
    case kVersionGzipRequest:
      return direction == kDirectionRequest;
    case kVersionGzipResponse:
      return direction == kDirectionResponse;
    default:
      return false;
  }
}

ZgwMessage::Encoded ZgwMessage::Encode() const {
  Encoded out;
  std::string compressed;
  // A pointer, so a body that needs no compression is not copied; it refers to body_ or to the
  // local `compressed`.
  const std::string* body = &body_;
  std::string compress_error;
  if (BodyCompressed(version_, messageDirection_) && !bodyGzipped_) {
    if (auto z = tools::CompressByGzip(body_)) {
      compressed = std::move(*z);
    } else {
      compress_error = z.error().text();
    }
    // After a failed compression this is the empty string: the header is still written, with body
    // length 0, and ok stays false.
    body = &compressed;
  }
  bool too_long = false;
  // A default message, with "ok" as innerMsg_ and no body, comes to 63 + 2 = 65 bytes.
  size_t total = kFixedPartSize;
  for (const std::string* s :
       {&clientVpcId_, &serverName_, &clientProcessFlag_, &innerMsg_, &handlerName_, &outerReqId_, body}) {
    too_long = too_long || !fits32(s->size());
    total += s->size();
  }
  if (too_long) {
    log::Warn("encode message err, a field exceeds {} bytes", std::numeric_limits<uint32_t>::max());
    return out;
  }

  out.bytes.reserve(total);
  putInt<uint32_t>(out.bytes, static_cast<uint32_t>(body->size()));
  putInt(out.bytes, reqId_);
  putU8(out.bytes, messageType_);
  putU8(out.bytes, messageDirection_);
  putU8(out.bytes, caller_);
  putInt(out.bytes, clientIp_);
  putString(out.bytes, clientVpcId_);
  putString(out.bytes, serverName_);
  putInt(out.bytes, timeoutMs_);
  putString(out.bytes, clientProcessFlag_);
  putInt(out.bytes, innerCode_);
  putString(out.bytes, innerMsg_);
  putInt(out.bytes, connectionId_);
  putString(out.bytes, handlerName_);
  putString(out.bytes, outerReqId_);
  putInt(out.bytes, version_);
  if (!compress_error.empty()) {
    log::Warn("compress message err, {}", compress_error);
    return out;
  }
  out.bytes.append(*body);
  out.ok = true;
  return out;
}

tools::Result<void> ZgwMessage::Decode(BufferedReader& reader) {
  // A failure here leaves the stream inside a message, so it is reported for the caller to close it.
  try {
    // Running out of memory while a field grows, for example, thus reaches the caller as an
    // ordinary failed Result.
    return decodeFields(reader);
  } catch (const std::exception& e) {
    log::Error("Decode recover err: {}, stack: {}", e.what(), tools::DumpCurrentStack());
    return tools::Failf("decode failure: {}", e.what());
  } catch (...) {
    log::Error("Decode recover err: {}, stack: {}", "unknown exception", tools::DumpCurrentStack());
    return tools::Fail("decode failure: unknown exception");
  }
}

tools::Result<void> ZgwMessage::decodeFields(BufferedReader& reader) {
  if (auto ok = readInt(reader, bodyLength_); !ok) return ok;
  // Bounds the size on the wire; a gzip body is bounded a second time, by kMaxPlainBodyLength,
  // while it inflates.
  if (bodyLength_ > kMaxBodyLength) {
    return tools::Failf("gateway: body length {} exceeds limit {}", bodyLength_, kMaxBodyLength);
  }
  if (auto ok = readInt(reader, reqId_); !ok) return ok;
  if (auto ok = readU8(reader, messageType_); !ok) return ok;
  if (auto ok = readU8(reader, messageDirection_); !ok) return ok;
  if (auto ok = readU8(reader, caller_); !ok) return ok;
  if (auto ok = readInt(reader, clientIp_); !ok) return ok;
  if (auto ok = readString(reader, "clientVpcId", clientVpcIdLength_, clientVpcId_); !ok) return ok;
  if (auto ok = readString(reader, "serverName", serverNameLength_, serverName_); !ok) return ok;
  if (auto ok = readInt(reader, timeoutMs_); !ok) return ok;
  if (auto ok = readString(reader, "clientProcessFlag", clientProcessFlagLength_, clientProcessFlag_); !ok) {
    return ok;
  }
  if (auto ok = readInt(reader, innerCode_); !ok) return ok;
  if (auto ok = readString(reader, "innerMsg", innerMsgLength_, innerMsg_); !ok) return ok;
  if (auto ok = readInt(reader, connectionId_); !ok) return ok;
  if (auto ok = readString(reader, "handlerName", handlerNameLength_, handlerName_); !ok) return ok;
  if (auto ok = readString(reader, "outerReqId", outerReqIdLength_, outerReqId_); !ok) return ok;
  if (auto ok = readInt(reader, version_); !ok) return ok;

  std::string body;
  if (auto ok = readBytes(reader, bodyLength_, body); !ok) return ok;
  // Depends on version_ and messageDirection_ from this same message, which were read before the
  // body. An empty body is no gzip stream, so it skips inflation and its warning.
  if (BodyCompressed(version_, messageDirection_) && !body.empty()) {
    auto plain = tools::DecompressByGzip(body, kMaxPlainBodyLength);
    if (plain) {
      body = std::move(*plain);
    } else {
      // The record still goes to its handler or waiter, which sees the empty body.
      log::Warn("decompress message err, {}", plain.error().text());
      body.clear();
    }
  }
  // Assigned only now, so a failed read leaves the earlier body in place. bodyLength_ keeps the
  // wire size and can differ from body_.size().
  body_ = std::move(body);
  return {};
}

// For example "vpc1-167772165-p7-42". A reply has to carry these four fields unchanged from its
// request, or the two ids differ.
std::string ZgwMessage::getSyncId() const {
  return fmt::format("{}-{}-{}-{}", clientVpcId_, clientIp_, clientProcessFlag_, reqId_);
}

}  // namespace ozmo::gateway
