// Writes the seed corpus of gateway_decode_fuzz: a few encoded messages of each kind, one file each.
// Usage: gateway_decode_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gateway/protocol.h"

namespace {

using namespace ozmo::gateway;

// Baseline that call() also starts from, so a value set here reaches the call seeds too unless
// call() replaces it. No version is set, which leaves the one a fresh message holds.
ZgwMessage heartbeat() {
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

// Keeps the heartbeat's client address, VPC id, timeout, process flag and connection id, and
// replaces the other fields.
ZgwMessage call(uint32_t version, uint8_t direction, std::string body) {
  ZgwMessage m = heartbeat();
  m.SetReqId(77);
  m.SetMessageType(kMessageTypeCall);
  m.SetMessageDirection(direction);
  m.SetServerName("agent-server");
  m.SetHandlerName("sarLog");
  m.SetOuterReqId("9b2f6c1e-4a7d-4f0e-8d55-3c1f0a9e7b21");
  m.SetVersion(version);
  m.SetBody(std::move(body));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string json = R"({"code":200,"success":true,"data":{"lines":["1700000000|cpu|user=3.5"]}})";
  ZgwMessage reply = call(1, kDirectionResponse, json);
  reply.SetInnerCode(kInnerCodeNoHandler);
  reply.SetInnerMsg("no handler");
  // Each name becomes a file name, so names must be distinct and none may be "stream", or one file
  // would overwrite another.
  const std::vector<std::pair<std::string, ZgwMessage>> seeds = {
      {"heartbeat", heartbeat()},
      {"call_v1_request", call(1, kDirectionRequest, json)},
      {"call_v2_request", call(2, kDirectionRequest, json + json + json)},
      {"call_v3_request", call(3, kDirectionRequest, json)},
      {"call_v4_response", call(4, kDirectionResponse, json)},
      {"reply_no_handler", reply},
      {"empty", ZgwMessage()},
  };
  // Collects the seven encodings in table order with nothing between them, so a reader must find
  // each message's end from the bytes alone. Seven stays below the 16 messages the fuzz target
  // reads from one input.
  std::string stream;
  for (const auto& [name, message] : seeds) {
    const auto encoded = message.Encode();
    // Files of earlier seeds stay in DIR when a later one fails to encode.
    if (!encoded.ok) return 1;
    std::ofstream(std::string(argv[1]) + "/" + name + ".bin", std::ios::binary) << encoded.bytes;
    stream += encoded.bytes;
  }
  // Several messages back to back, as a connection delivers them.
  std::ofstream(std::string(argv[1]) + "/stream.bin", std::ios::binary) << stream;
  return 0;
}
