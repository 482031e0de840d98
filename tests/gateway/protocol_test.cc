/*
 * Tests the gateway message record: its exact byte layout, its round trip through Encode and
 * Decode, and how Decode ends on cut, oversized or failing input. Most tests start from one
 * heartbeat record, paired with a hand-written byte string, and change a few fields or overwrite
 * bytes at known offsets. The bytes then flow from a scripted source through a BufferedReader into
 * Decode, with chunk and buffer sizes varied to move the read boundaries. A replaced global
 * operator new serves the memory tests, which reset the recorded peak, arm the probe, decode, and
 * disarm before asserting.
 */
#include "gateway/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "gateway/bufio.h"
#include "support/log_capture.h"
#include "tools/file.h"
#include "tools/log.h"

// Records the largest single allocation while armed, to show that a length prefix alone allocates nothing.
namespace {
// Atomic because the operators below serve the whole test binary, so an allocation on another
// thread may read the flag while a test flips it.
std::atomic<bool> g_probe_armed{false};
// Set this to zero before arming; otherwise a larger peak from an earlier test hides the new one.
// It holds one request's size, not a running total.
std::atomic<size_t> g_probe_largest{0};
}  // namespace

// Out of line, so the compiler does not pair the inlined free with the new expression at each call site.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (g_probe_armed.load(std::memory_order_relaxed)) {
    size_t seen = g_probe_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the current peak, so the loop ends once this thread
    // stores n or another thread has recorded something at least as large.
    while (n > seen && !g_probe_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory here, so a zero-size request
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both this form and the sized one must
// hand it to free. The default array forms forward to these.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ozmo::gateway {
namespace {

using testsupport::LogCapture;

namespace log = tools::log;

// "00 0a ff" -> the three bytes.
std::string Hex(std::string_view text) {
  std::string out;
  // Spaces may stand only between pairs: the parser takes two characters at a time, so an odd
  // digit would shift the rest. Text that is not hex makes std::stoi throw.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Caller, inner code, inner message and version are left at their defaults, which the worked bytes
// show as 0, 0, "ok" and 1.
ZgwMessage WorkedHeartbeat() {
  ZgwMessage m;
  m.SetReqId(5);
  m.SetMessageType(kMessageTypeHeartbeat);
  m.SetMessageDirection(kDirectionRequest);
  m.SetClientIp(IpToNumber("10.0.0.1"));
  m.SetClientVpcId("abc");
  m.SetServerName("HBGATEWAY");
  m.SetTimeoutMs(3000);
  m.SetClientProcessFlag("OZMO_AGENT");
  m.SetConnectionId(1);
  m.SetHandlerName("HB");
  m.SetOuterReqId("noReqIdForHB");
  m.SetBody("HBMSGBODY");
  return m;
}

// The body length comes first although the body comes last. Numbers are big-endian, so timeout
// 3000 is 00 00 0b b8, and each string follows its own four-byte length. Later tests patch and cut
// this by offset: the clientVpcId length starts at 4+8+1+1+1+8 = 23 and the serverName length at
// 23+4+3 = 30, so a layout change means recounting them.
const std::string kWorkedBytes =
    Hex("00 00 00 09  00 00 00 00 00 00 00 05  01 01 00  00 00 00 00 0a 00 00 01") + Hex("00 00 00 03") +
    "abc" + Hex("00 00 00 09") + "HBGATEWAY" + Hex("00 00 0b b8") + Hex("00 00 00 0a") + "OZMO_AGENT" +
    Hex("00 00 00 00") + Hex("00 00 00 02") + "ok" + Hex("00 00 00 01") + Hex("00 00 00 02") + "HB" +
    Hex("00 00 00 0c") + "noReqIdForHB" + Hex("00 00 00 01") + "HBMSGBODY";

// The message is kept beside the result so that a test can look at fields read before a failure.
struct Decoded {
  ZgwMessage message;
  tools::Result<void> result;
};

// chunk caps what the source hands over per read and buffer sizes the reader. Small values force
// fields to be assembled from several reads.
Decoded DecodeBytes(std::string bytes, size_t chunk = SIZE_MAX,
                    size_t buffer = BufferedReader::kDefaultBufferSize) {
  StringSource source(std::move(bytes), chunk);
  BufferedReader reader(&source, buffer);
  Decoded d{ZgwMessage(), {}};
  d.result = d.message.Decode(reader);
  return d;
}

// BodyLength is left to the callers, because it counts bytes on the wire and differs from the
// plain body's size when the body is compressed.
void ExpectSameFields(const ZgwMessage& want, const ZgwMessage& got) {
  EXPECT_EQ(want.ReqId(), got.ReqId());
  EXPECT_EQ(want.MessageType(), got.MessageType());
  EXPECT_EQ(want.MessageDirection(), got.MessageDirection());
  EXPECT_EQ(want.Caller(), got.Caller());
  EXPECT_EQ(want.ClientIp(), got.ClientIp());
  EXPECT_EQ(want.ClientVpcId(), got.ClientVpcId());
  EXPECT_EQ(want.ServerName(), got.ServerName());
  EXPECT_EQ(want.TimeoutMs(), got.TimeoutMs());
  EXPECT_EQ(want.ClientProcessFlag(), got.ClientProcessFlag());
  EXPECT_EQ(want.InnerCode(), got.InnerCode());
  EXPECT_EQ(want.InnerMsg(), got.InnerMsg());
  EXPECT_EQ(want.ConnectionId(), got.ConnectionId());
  EXPECT_EQ(want.HandlerName(), got.HandlerName());
  EXPECT_EQ(want.OuterReqId(), got.OuterReqId());
  EXPECT_EQ(want.Version(), got.Version());
  EXPECT_EQ(want.Body(), got.Body());
  // Decode records the lengths it read.
  EXPECT_EQ(got.ClientVpcIdLength(), got.ClientVpcId().size());
  EXPECT_EQ(got.ServerNameLength(), got.ServerName().size());
  EXPECT_EQ(got.ClientProcessFlagLength(), got.ClientProcessFlag().size());
  EXPECT_EQ(got.InnerMsgLength(), got.InnerMsg().size());
  EXPECT_EQ(got.HandlerNameLength(), got.HandlerName().size());
  EXPECT_EQ(got.OuterReqIdLength(), got.OuterReqId().size());
}

uint32_t WireBodyLength(const std::string& bytes) {
  // Going through unsigned char stops a byte of 0x80 or more from being sign-extended into the
  // higher bits. For example, 00 00 37 14 gives 0x3714 = 14100. The caller must pass at least four
  // bytes.
  return (uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
         uint32_t{static_cast<unsigned char>(bytes[3])};
}

TEST(ZgwMessageTest, NewRecordDefaults) {
  ZgwMessage m;
  EXPECT_EQ(m.InnerMsg(), "ok");
  EXPECT_EQ(m.Version(), kVersionPlain);
  EXPECT_EQ(m.ReqId(), 0u);
  EXPECT_EQ(m.MessageType(), 0);
  EXPECT_TRUE(m.ClientVpcId().empty());
  EXPECT_TRUE(m.Body().empty());
}

TEST(ZgwMessageTest, WorkedHeartbeatEncodesByteForByteAndBack) {
  const ZgwMessage m = WorkedHeartbeat();
  const auto encoded = m.Encode();
  ASSERT_TRUE(encoded.ok);
  // Pins the total that the offsets in the cut and length tests rely on: 63 fixed bytes plus 47
  // bytes of strings and body.
  ASSERT_EQ(kWorkedBytes.size(), 110u);
  EXPECT_EQ(encoded.bytes, kWorkedBytes);

  auto d = DecodeBytes(kWorkedBytes);
  ASSERT_TRUE(d.result) << d.result.error().text();
  ExpectSameFields(m, d.message);
  EXPECT_EQ(d.message.BodyLength(), 9u);
  EXPECT_EQ(d.message.getSyncId(), "abc-167772161-OZMO_AGENT-5");
}

TEST(ZgwMessageTest, EmptyStringsAndBodyGiveTheFixedPartOnly) {
  ZgwMessage m;
  // A new record carries "ok" here, which would add two bytes and a non-zero length.
  m.SetInnerMsg("");
  const auto encoded = m.Encode();
  ASSERT_TRUE(encoded.ok);
  // The version is the last fixed field and defaults to 1, so the other 59 of the 63 bytes are
  // zero.
  EXPECT_EQ(encoded.bytes, std::string(kFixedPartSize - 4, '\0') + Hex("00 00 00 01"));

  auto d = DecodeBytes(encoded.bytes);
  ASSERT_TRUE(d.result) << d.result.error().text();
  ExpectSameFields(m, d.message);
  EXPECT_EQ(d.message.BodyLength(), 0u);
}

TEST(ZgwMessageTest, RoundTripsEveryVersionAndDirection) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "1700000000|cpu|user=3.5 system=1.25 idle=95.25\n";
  struct Case {
    uint32_t version;
    uint8_t direction;
    bool compressed;
  };
  // Version 1 compresses neither direction, 2 both, 3 requests only and 4 responses only. The
  // unknown version 9 is sent plain and still round-trips.
  const Case cases[] = {
      {1, kDirectionRequest, false}, {1, kDirectionResponse, false}, {2, kDirectionRequest, true},
      {2, kDirectionResponse, true}, {3, kDirectionRequest, true},   {3, kDirectionResponse, false},
      {4, kDirectionRequest, false}, {4, kDirectionResponse, true},  {9, kDirectionRequest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " direction " << int{c.direction});
    ZgwMessage m = WorkedHeartbeat();
    m.SetMessageType(kMessageTypeCall);
    m.SetMessageDirection(c.direction);
    m.SetVersion(c.version);
    m.SetCaller(7);
    // Values with the top bit set would expose a sign extension or a cut to 32 bits, which small
    // numbers would let through.
    m.SetReqId(0xfedcba9876543210);
    m.SetClientIp(0xffffffffffffffff);
    m.SetInnerCode(kInnerCodeHandlerFailed);
    m.SetInnerMsg("handler failed");
    m.SetBody(body);
    const auto encoded = m.Encode();
    ASSERT_TRUE(encoded.ok);

    const uint32_t wire_body = WireBodyLength(encoded.bytes);
    // The worked message with its 9-byte body and 2-byte "ok" swapped for the 14-byte text and the
    // new body: 110 - 9 + 14 - 2 = 113 bytes plus the body. A plain body here is 300 * 47 = 14100
    // bytes.
    ASSERT_EQ(encoded.bytes.size(),
              kWorkedBytes.size() - 9 + std::string("handler failed").size() - 2 + wire_body);
    const std::string on_wire = encoded.bytes.substr(encoded.bytes.size() - wire_body);
    // 1f 8b is the gzip magic number, and rfind from position 0 makes this a prefix test.
    EXPECT_EQ(on_wire.rfind("\x1f\x8b", 0) == 0, c.compressed);
    EXPECT_EQ(on_wire == body, !c.compressed);

    // Byte-at-a-time and small-buffer reads must give the same record as one large read.
    for (auto [chunk, buffer] : {std::pair<size_t, size_t>{SIZE_MAX, 4096}, {1, 16}, {7, 128}}) {
      auto d = DecodeBytes(encoded.bytes, chunk, buffer);
      ASSERT_TRUE(d.result) << d.result.error().text();
      ExpectSameFields(m, d.message);
      EXPECT_EQ(d.message.BodyLength(), wire_body);
    }
  }
}

TEST(ZgwMessageTest, CompressedBodiesOfEveryVersionDecodeEmptyAndAtFullSize) {
  std::string large;
  while (large.size() < (16u << 20)) large += "1700000000|mem|total=16384 used=5120 free=11264\n";
  // Trims to exactly 16 MiB, the largest body accepted, so an off-by-one in the inflate limit
  // would show here.
  large.resize(16u << 20);
  const std::string kEmpty;
  for (uint32_t version : {2u, 3u, 4u}) {
    for (uint8_t direction : {kDirectionRequest, kDirectionResponse}) {
      // Leaves version 2 in both directions, 3 for requests and 4 for responses.
      if (!BodyCompressed(version, direction)) continue;
      // The cast gives both pointers the same type, which the braced list needs to deduce its
      // element type.
      for (const std::string* body : {&kEmpty, static_cast<const std::string*>(&large)}) {
        SCOPED_TRACE(testing::Message()
                     << "version " << version << " direction " << int{direction} << " body " << body->size());
        ZgwMessage m = WorkedHeartbeat();
        m.SetMessageType(kMessageTypeCall);
        m.SetMessageDirection(direction);
        m.SetVersion(version);
        m.SetBody(*body);
        const auto encoded = m.Encode();
        ASSERT_TRUE(encoded.ok);
        auto d = DecodeBytes(encoded.bytes, SIZE_MAX, 4096);
        ASSERT_TRUE(d.result) << d.result.error().text();
        // Comparing inside EXPECT_TRUE keeps a failure from printing two 16 MiB strings, as
        // EXPECT_EQ would.
        EXPECT_TRUE(d.message.Body() == *body);
      }
    }
  }
}

// A body compressed ahead by its sender goes on the wire as it is and reads back as the plain text.
TEST(ZgwMessageTest, BodyGzippedAheadIsSentAsItIs) {
  const std::string plain = "1700000000|cpu|user=1.5\n1700000010|cpu|user=2.5\n";
  auto gzip = tools::CompressByGzip(plain);
  ASSERT_TRUE(gzip);
  ZgwMessage m = WorkedHeartbeat();
  m.SetMessageType(kMessageTypeCall);
  m.SetVersion(kVersionGzipBoth);
  m.SetBody(*gzip);
  // Tells Encode that the body is already gzip. Compressing it again would leave the receiver,
  // which inflates once, with gzip bytes instead of text.
  m.SetBodyGzipped(true);
  const auto encoded = m.Encode();
  ASSERT_TRUE(encoded.ok);
  EXPECT_EQ(encoded.bytes.substr(encoded.bytes.size() - gzip->size()), *gzip);
  auto d = DecodeBytes(encoded.bytes);
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_EQ(d.message.Body(), plain);
}

TEST(ZgwMessageTest, MessagesFollowEachOtherOnOneStream) {
  ZgwMessage first = WorkedHeartbeat();
  ZgwMessage second = WorkedHeartbeat();
  second.SetReqId(6);
  second.SetVersion(kVersionGzipBoth);
  second.SetBody("second body");
  StringSource source(first.Encode().bytes + second.Encode().bytes, 5);
  // One reader must serve all the messages, since it may already have buffered bytes of the next
  // one when a Decode returns.
  BufferedReader reader(&source, 16);

  ZgwMessage a, b, c;
  ASSERT_TRUE(a.Decode(reader));
  ASSERT_TRUE(b.Decode(reader));
  ExpectSameFields(first, a);
  ExpectSameFields(second, b);
  // A stream that ends between messages gives plain "EOF", so a caller can tell an orderly end
  // from a cut message.
  auto end = c.Decode(reader);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "EOF");
}

TEST(ZgwMessageTest, GzipModeBodyThatIsNotGzipDecodesEmpty) {
  ZgwMessage m = WorkedHeartbeat();
  std::string bytes = m.Encode().bytes;
  // Flip the version field (just before the 9 body bytes) to 2 while the body stays plain.
  bytes[bytes.size() - 9 - 1] = 2;

  LogCapture logs;
  auto d = DecodeBytes(bytes);
  // A body that does not inflate is logged but does not fail Decode. The wire length stays at 9
  // while the body is empty, and the stream remains usable because those bytes were consumed.
  ASSERT_TRUE(d.result) << d.result.error().text();
  EXPECT_EQ(d.message.Version(), kVersionGzipBoth);
  EXPECT_EQ(d.message.BodyLength(), 9u);
  EXPECT_TRUE(d.message.Body().empty());
  EXPECT_NE(logs.Text().find("decompress message err"), std::string::npos);
}

// A server call of a few KiB that inflated to hundreds of MiB took as much memory, doubling as it grew.
// Inflating now stops at the body bound, and the body decodes empty as any body that does not inflate.
TEST(ZgwMessageTest, GzipBombStopsInflatingAtTheBound) {
  ZgwMessage bomb = WorkedHeartbeat();
  bomb.SetMessageType(kMessageTypeCall);
  bomb.SetVersion(kVersionGzipBoth);
  // Twice the bound in zeros; deflate shrinks such a run about a thousandfold, so the wire form
  // stays far below the limit on body length and only inflating can catch it.
  bomb.SetBody(std::string(2 * kMaxPlainBodyLength, '\0'));
  const auto encoded = bomb.Encode();
  ASSERT_TRUE(encoded.ok);
  ASSERT_LT(encoded.bytes.size(), size_t{64} << 10);
  bomb.SetBody({});

  LogCapture logs;
  StringSource source(encoded.bytes);
  BufferedReader reader(&source);
  ZgwMessage m;
  g_probe_largest = 0;
  g_probe_armed = true;
  auto result = m.Decode(reader);
  // Disarm before the assertions, whose own strings and messages would otherwise count towards the
  // peak.
  g_probe_armed = false;
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(m.Body().empty());
  EXPECT_NE(logs.Text().find("decompress message err, gzip: content exceeds limit 16777216"),
            std::string::npos);
  EXPECT_LE(g_probe_largest.load(), kMaxPlainBodyLength + 64);  // One string's allocation at most.
}

TEST(ZgwMessageTest, CutStreamFails) {
  // Offsets into the worked heartbeat: a cut at a field boundary is "EOF", inside a field "unexpected EOF".
  struct Cut {
    // The number of bytes kept. With 27, the length 3 has been read and the read for "abc" finds
    // nothing, hence "EOF"; with 28 it finds one byte and then the end, hence "unexpected EOF".
    size_t at;
    const char* error;
  };
  const Cut cuts[] = {
      {0, "EOF"},               // nothing of the message
      {2, "unexpected EOF"},    // inside the body length
      {4, "EOF"},               // before reqId
      {8, "unexpected EOF"},    // inside reqId
      {12, "EOF"},              // before messageType
      {13, "EOF"},              // before messageDirection
      {14, "EOF"},              // before caller
      {20, "unexpected EOF"},   // inside clientIp
      {27, "EOF"},              // after the clientVpcId length
      {28, "unexpected EOF"},   // inside clientVpcId
      {45, "unexpected EOF"},   // inside timeoutMs
      {90, "unexpected EOF"},   // inside outerReqId
      {97, "EOF"},              // before version
      {101, "EOF"},             // before the body
      {109, "unexpected EOF"},  // inside the body
  };
  for (const Cut& cut : cuts) {
    // The error must depend on where the stream ends, not on how the bytes were split into reads.
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut.at << " chunk " << chunk);
      auto d = DecodeBytes(kWorkedBytes.substr(0, cut.at), chunk, 16);
      ASSERT_FALSE(d.result);
      EXPECT_EQ(d.result.error().text(), cut.error);
    }
  }
  // What was read before the cut stays in the record, for the reader's exit log.
  auto d = DecodeBytes(kWorkedBytes.substr(0, 105));
  // 105 bytes cover the fields through version plus 4 of the 9 body bytes; that partial body is
  // not stored.
  EXPECT_EQ(d.message.ReqId(), 5u);
  EXPECT_EQ(d.message.OuterReqId(), "noReqIdForHB");
  EXPECT_TRUE(d.message.Body().empty());
}

TEST(ZgwMessageTest, OversizeLengthPrefixFailsBeforeAllocating) {
  struct Prefix {
    // Where the four-byte length starts in the worked bytes. Values just over a limit, such as 01
    // 00 00 01 = 16777217, check the exact boundary, and ff ff ff ff checks that a length is not
    // taken as negative.
    size_t offset;
    std::string value;
    std::string error;
  };
  const std::string all_ones = Hex("ff ff ff ff");
  const Prefix prefixes[] = {
      {0, all_ones, "gateway: body length 4294967295 exceeds limit 16777216"},
      {0, Hex("01 00 00 01"), "gateway: body length 16777217 exceeds limit 16777216"},
      {23, all_ones, "gateway: clientVpcId length 4294967295 exceeds limit 1048576"},
      {30, all_ones, "gateway: serverName length 4294967295 exceeds limit 1048576"},
      {47, Hex("00 10 00 01"), "gateway: clientProcessFlag length 1048577 exceeds limit 1048576"},
      {65, all_ones, "gateway: innerMsg length 4294967295 exceeds limit 1048576"},
      {75, all_ones, "gateway: handlerName length 4294967295 exceeds limit 1048576"},
      {81, all_ones, "gateway: outerReqId length 4294967295 exceeds limit 1048576"},
  };
  for (const Prefix& p : prefixes) {
    SCOPED_TRACE(p.error);
    std::string bytes = kWorkedBytes;
    bytes.replace(p.offset, 4, p.value);
    StringSource source(bytes);
    // Built before the probe is armed, so what the constructor allocates is not measured.
    BufferedReader reader(&source);
    ZgwMessage m;
    g_probe_largest = 0;
    g_probe_armed = true;
    auto result = m.Decode(reader);
    g_probe_armed = false;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), p.error);
    // Leaves room for the error text but not for a buffer sized from the prefix, the smallest of
    // which would exceed 1 MiB.
    EXPECT_LT(g_probe_largest.load(), size_t{4096});
  }
}

TEST(ZgwMessageTest, LengthsWithinLimitsCostOnlyWhatArrives) {
  // The largest allowed lengths on a stream that ends after a few bytes: memory follows the data.
  for (auto [offset, value] :
       {std::pair<size_t, std::string>{0, Hex("01 00 00 00")}, {81, Hex("00 10 00 00")}}) {
    std::string bytes = kWorkedBytes;
    // Both values equal their limit and so pass the length check: 16777216 for the body with 9
    // bytes present, and 1048576 for outerReqId with 25 bytes left in the stream.
    bytes.replace(offset, 4, value);
    StringSource source(bytes);
    BufferedReader reader(&source);
    ZgwMessage m;
    g_probe_largest = 0;
    g_probe_armed = true;
    auto result = m.Decode(reader);
    g_probe_armed = false;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unexpected EOF");
    // Reserving the announced length up front would break this bound; the string has to grow as
    // bytes come in.
    EXPECT_LE(g_probe_largest.load(), size_t{128} << 10);
  }
}

// Serves a prefix, then a fixed outcome on every later read.
class ScriptedSource : public ByteSource {
 public:
  enum class Then { kZeroBytes, kError, kThrow };
  ScriptedSource(std::string prefix, Then then) : prefix_(std::move(prefix)), then_(then) {}
  tools::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      // Hands out at most n bytes, so the prefix may take several reads. The scripted outcome
      // starts only once it is used up.
      const size_t count = std::min(n, prefix_.size() - pos_);
      prefix_.copy(buf, count, pos_);
      pos_ += count;
      return count;
    }
    switch (then_) {
      case Then::kZeroBytes:
        // Success with no bytes is neither data nor an end of stream; a reader that simply retried
        // would loop forever.
        return size_t{0};
      case Then::kError:
        return tools::Fail("read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer");
      case Then::kThrow:
        throw std::runtime_error("source broke");
    }
    return size_t{0};
  }

 private:
  std::string prefix_;
  const Then then_;
  size_t pos_ = 0;
};

TEST(ZgwMessageTest, SourceFailuresEndDecode) {
  using Then = ScriptedSource::Then;
  struct Case {
    // Bytes served before the outcome begins: 50 stops three bytes into the clientProcessFlag
    // length, 28 one byte into clientVpcId, and 40 inside serverName.
    size_t prefix;
    Then then;
    std::string error;
  };
  const Case cases[] = {
      {0, Then::kZeroBytes, "read bytes less than 0"},
      {13, Then::kZeroBytes, "read bytes less than 0"},  // on a single-byte field
      {50, Then::kZeroBytes, "read bytes less than 0"},
      {28, Then::kError, "read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer"},
      {40, Then::kThrow, "decode failure: source broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LogCapture logs;
    ScriptedSource source(kWorkedBytes.substr(0, c.prefix), c.then);
    BufferedReader reader(&source, 16);
    ZgwMessage m;
    auto result = m.Decode(reader);
    ASSERT_FALSE(result);
    // The source's own error text comes through unchanged even in the middle of a field, while an
    // exception is turned into a failed result and does not leave Decode.
    EXPECT_EQ(result.error().text(), c.error);
    // The stack is logged only for an exception; ordinary read failures must not produce this
    // line.
    const bool recovered = logs.Text().find("Decode recover err: source broke, stack: ") != std::string::npos;
    EXPECT_EQ(recovered, c.then == Then::kThrow) << logs.Text();
  }
}

TEST(IpToNumberTest, DottedTextToNumber) {
  // Parsing does not fail. The first four parts fill the bytes from the top, so 1.2.3 gives 01 02
  // 03 00 and a fifth part is dropped. A part that is empty, not a number, signed or too large
  // counts as 0, so -1.+2.3.4 gives 00 00 03 04.
  const std::pair<const char*, uint64_t> cases[] = {
      {"10.0.0.1", 167772161},
      {"255.255.255.255", 4294967295},
      {"1.2.3", 0x01020300},
      {"1.2.3.4.5", 0x01020304},
      {"a.2.b.4", 0x00020004},
      {"1..3.4", 0x01000304},
      {"", 0},
      {"-1.+2.3.4", 0x00000304},
      {"99999999999999999999.1.1.1", 0x00010101},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IpToNumber(text), want) << text;
}

}  // namespace
}  // namespace ozmo::gateway
