// Encode and Decode of gateway messages: a heartbeat, and a log-shipping push with a 200 KiB gzip body.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "gateway/bufio.h"
#include "gateway/protocol.h"

namespace ozmo::gateway {
namespace {

// Builds two sample messages, a small heartbeat and a call with a large text body, and times
// turning them into wire bytes and back. The push starts as a heartbeat and overrides some fields,
// so a change to the heartbeat's address, request id or timeout reaches both. Encoding works on
// the finished message object; decoding encodes once before the timed loop, then reads those bytes
// repeatedly through a buffered reader over a looping source.
ZgwMessage heartbeat() {
  ZgwMessage m;
  m.SetReqId(5);
  m.SetMessageType(kMessageTypeHeartbeat);
  m.SetMessageDirection(kDirectionRequest);
  m.SetClientIp(IpToNumber("10.0.0.1"));
  m.SetClientVpcId("vpc-0a1b2c3d");
  m.SetServerName("HBGATEWAY");
  m.SetTimeoutMs(3000);
  m.SetClientProcessFlag("OZMO_AGENT");
  m.SetConnectionId(1);
  m.SetHandlerName("HB");
  m.SetOuterReqId("noReqIdForHB");
  m.SetBody("HBMSGBODY");
  return m;
}

// Data-file lines as the collectors write them, with varying figures so the text compresses as real
// batches do rather than as one repeated line.
std::string dataLines(size_t size) {
  std::string out;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t mod) {
    // The unsigned product wraps modulo 2^32, which serves as the generator's modulus, and the
    // fixed seed repeats the same body on every run. The shift below drops the low eight bits,
    // which have short periods in such a generator.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % mod;
  };
  for (uint64_t ts = 1700000000; out.size() < size; ts += 10) {
    out += "{\"time\":" + std::to_string(ts) + ",\"cpu\":{\"user\":" + std::to_string(next(10000) / 100.0) +
           ",\"system\":" + std::to_string(next(3000) / 100.0) +
           ",\"iowait\":" + std::to_string(next(200) / 100.0) +
           "},\"mem\":{\"total\":16318412,\"free\":" + std::to_string(2000000 + next(500000)) +
           ",\"cached\":" + std::to_string(7000000 + next(300000)) + "},\"load\":[" +
           std::to_string(next(400) / 100.0) + "," + std::to_string(next(400) / 100.0) +
           "],\"net\":{\"eth0\":{\"rx\":" + std::to_string(next(1u << 30)) +
           ",\"tx\":" + std::to_string(next(1u << 30)) +
           "}},\"disk\":{\"sda\":{\"util\":" + std::to_string(next(10000) / 100.0) + "}}}\n";
  }
  // The loop adds whole lines and can overshoot; the cut makes the body exactly `size` bytes,
  // 204800 for the push, and may leave the last line incomplete.
  out.resize(size);
  return out;
}

ZgwMessage push() {
  ZgwMessage m = heartbeat();
  m.SetMessageType(kMessageTypeCall);
  m.SetServerName("agent-server");
  m.SetHandlerName("sarLog");
  m.SetOuterReqId("9b2f6c1e-4a7d-4f0e-8d55-3c1f0a9e7b21");
  m.SetVersion(kVersionGzipBoth);
  m.SetBody(dataLines(200 << 10));
  return m;
}

// Serves the same bytes over and over, like a connection that keeps delivering one message.
class RepeatingSource : public ByteSource {
 public:
  explicit RepeatingSource(std::string data) : data_(std::move(data)) {}
  // Hands out at most what is left before the end, then wraps to the start, so one read never
  // spans two copies. With 300 bytes of data, reads of 128 return 128, 128, 44 and then 128 again.
  // The data must not be empty, or the modulo would divide by zero.
  tools::Result<size_t> Read(char* buf, size_t n) override {
    const size_t count = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, count);
    pos_ = (pos_ + count) % data_.size();
    return count;
  }

 private:
  const std::string data_;
  size_t pos_ = 0;
};

void encodeBench(benchmark::State& state, const ZgwMessage& m) {
  size_t wire = 0;
  for (auto _ : state) {
    auto encoded = m.Encode();
    wire = encoded.bytes.size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.Body().size()));
  state.counters["wire_bytes"] = static_cast<double>(wire);
}

void decodeBench(benchmark::State& state, const ZgwMessage& m) {
  const auto encoded = m.Encode();
  RepeatingSource source(encoded.bytes);
  // One reader serves the whole run, so each decode has to consume exactly one message; otherwise
  // the next would start in the middle of one.
  BufferedReader reader(&source, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ZgwMessage decoded;
    if (!decoded.Decode(reader)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.Body().size()));
  state.counters["wire_bytes"] = static_cast<double>(encoded.bytes.size());
}

// Bytes/s count the uncompressed body; wire_bytes gives the encoded message size.
void BM_EncodeHeartbeat(benchmark::State& state) { encodeBench(state, heartbeat()); }
void BM_DecodeHeartbeat(benchmark::State& state) { decodeBench(state, heartbeat()); }
void BM_EncodePush200KiB(benchmark::State& state) { encodeBench(state, push()); }
void BM_DecodePush200KiB(benchmark::State& state) { decodeBench(state, push()); }

BENCHMARK(BM_EncodeHeartbeat);
// Argument: the buffered reader's buffer size.
BENCHMARK(BM_DecodeHeartbeat)->Arg(128)->Arg(4096);
BENCHMARK(BM_EncodePush200KiB);
BENCHMARK(BM_DecodePush200KiB)->Arg(128)->Arg(4096);

}  // namespace
}  // namespace ozmo::gateway

BENCHMARK_MAIN();
