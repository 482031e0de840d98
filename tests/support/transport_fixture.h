// A transport on its own gateway client and host metadata, and a fixture that runs one against the
// development server on free loopback ports. Shared by the transport, heartbeat and controller tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devserver/server_fixture.h"
#include "gateway/gateway.h"
#include "meta/meta.h"
#include "support/eventually.h"
#include "transport/transport.h"

namespace ozmo::testsupport {

using std::chrono::milliseconds;

inline constexpr char kVpc[] = "vpc-test";
inline constexpr char kIp[] = "127.0.0.1";
inline constexpr char kHost[] = "box-1";

// Short pauses, and no keep-alive task: calls alone dial, so tests know when connections open. The reply
// wait stays long: a reply that is late on a loaded machine would otherwise be retried, and the retry
// counted as a second call. Tests of the time-out set their own.
inline gateway::ZgwClientOptions FastClient() {
  gateway::ZgwClientOptions o;
  o.reply_wait = milliseconds(5000);
  o.heartbeat_period = milliseconds(100);
  o.heartbeat_error_pause = milliseconds(50);
  o.dial_timeout = milliseconds(1000);
  o.tls_retry_pause = milliseconds(50);
  o.write_timeout = milliseconds(1000);
  o.heartbeat = false;
  // Tests close connections soon after their dial; that is no failed dial to back off from here.
  o.redial_stable = milliseconds(0);
  return o;
}

inline config::TransportConfig PlainEndpoint(uint16_t port) {
  config::TransportConfig c;
  c.Endpoint = "127.0.0.1:" + std::to_string(port);
  c.Secure = false;
  return c;
}

// The agent side: host metadata, a gateway client and a transport created on them (not started).
// Members go in reverse: the transport first, then the client with its tasks.
struct Agent {
  // `tune` may change the transport's options before it is created.
  explicit Agent(uint16_t port, gateway::ZgwClientOptions options = FastClient(), bool debugging = false,
                 diag::Router* router = nullptr, milliseconds shutdown_wait = milliseconds(100),
                 const std::function<void(transport::TransportOptions&)>& tune = nullptr) {
    info.VpcId = kVpc;
    info.Ip = kIp;
    info.Pid = meta::getPid();
    info.HostName = kHost;
    info.InstanceId = kHost;
    info.Namespace = "ns-1";
    info.Version = std::string(meta::kVersion);
    info.StartupMode = "host";
    info.AgentMode = "normal";
    info.Env = "test";
    info.RegionId = "region-1";
    info.Debugging = debugging;
    client = std::make_unique<gateway::ZgwClient>(options);
    transport::TransportOptions to{client.get(), &info, router, shutdown_wait};
    if (tune) tune(to);
    auto t = transport::Transport::New(PlainEndpoint(port), to);
    if (!t) ADD_FAILURE() << t.error().text();
    if (t) transport = std::move(*t);
  }

  meta::Meta info;
  std::unique_ptr<gateway::ZgwClient> client;
  std::unique_ptr<ozmo::transport::Transport> transport;
};

// The development server and one agent connected to it.
class DevServerFixture : public ServerFixture {
 protected:
  void SetUp() override {
    devserver::ServerOptions options;
    options.quiet = true;
    options.control_port = -1;
    StartServer(options);
  }

  void TearDown() override {
    agent_.reset();
    ServerFixture::TearDown();
  }

  // A started agent; fails the test when the first handshake does.
  Agent& StartAgent(bool debugging = false, diag::Router* router = nullptr) {
    agent_ = std::make_unique<Agent>(server_->port(), FastClient(), debugging, router);
    if (agent_->transport) {
      auto ok = agent_->transport->Start();
      EXPECT_TRUE(ok) << ok.error().text();
    }
    return *agent_;
  }

  // The recorded calls of `handler`, in arrival order.
  std::vector<nlohmann::json> Records(const std::string& handler) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : FileLines("requests.jsonl")) {
      // A line still being written does not parse yet; it is read on the next poll.
      auto r = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (r.is_object() && r.value("handler", "") == handler) out.push_back(std::move(r));
    }
    return out;
  }

  bool WaitRecords(const std::string& handler, size_t n, milliseconds timeout = kWait) const {
    return Eventually([&] { return Records(handler).size() >= n; }, timeout);
  }

  std::unique_ptr<Agent> agent_;
};

}  // namespace ozmo::testsupport
