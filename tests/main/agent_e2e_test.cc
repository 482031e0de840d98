// The agent against the development server, end to end: registration, heartbeats, server commands, the
// data files and the goodbye at shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "agent_process.h"
#include "devserver/server.h"
#include "support/refused_port.h"

namespace ozmo::main {
namespace {

using namespace testsupport;
using nlohmann::json;

// The whole lines of `file`. Its writer may be in the middle of appending one, whose start is already
// there: that last piece without its line end is left out.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = readFile(file);
  text.erase(text.rfind('\n') + 1);  // Everything when no line has ended yet.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The requests the server recorded, in arrival order.
std::vector<json> recorded(const fs::path& out) {
  std::vector<json> requests;
  for (const std::string& line : lines(out / "requests.jsonl")) requests.push_back(json::parse(line));
  return requests;
}

std::vector<json> recordedFor(const fs::path& out, const std::string& handler) {
  std::vector<json> found;
  for (auto& r : recorded(out)) {
    if (r["handler"] == handler) found.push_back(r);
  }
  return found;
}

TEST(AgentAgainstDevServer, RegistersHeartbeatsServesCommandsWritesDataAndSaysGoodbye) {
  fs::path out = fs::temp_directory_path() / ("ozmo-e2e-out-" + std::to_string(::getpid()));
  fs::remove_all(out);
  std::ostringstream server_log;
  devserver::Server server({.port = 0, .control_port = -1, .out_dir = out.string(), .quiet = true},
                           server_log);
  ASSERT_TRUE(server.Start());
  Agent agent({"--transport.endpoint=127.0.0.1:" + std::to_string(server.port()), "--transport.secure=false",
               "--heartbeat.period=1s"});

  // Registration: the connect call carries the host's params; its cid comes back in later headers.
  ASSERT_TRUE(Eventually([&] { return recordedFor(out, "heartbeat").size() >= 3; }, 45s)) << agent.Stderr();
  auto connects = recordedFor(out, "connect");
  ASSERT_FALSE(connects.empty());
  const json& first = connects.front();
  EXPECT_FALSE(first["headers"].contains("cid")) << first.dump();
  for (const char* header : {"pid", "v", "type", "rid"})
    EXPECT_TRUE(first["headers"].contains(header)) << header;
  EXPECT_EQ(first["params"].size(), 18u) << first["params"].dump();
  for (const char* param : {"ip", "vpcId", "pid", "v", "cpuNum", "memSize", "osVersion", "disk", "uptime"}) {
    EXPECT_TRUE(first["params"].contains(param)) << param;
  }
  const std::string cid = first["cid"];
  auto heartbeat = recordedFor(out, "heartbeat").back();
  EXPECT_EQ(heartbeat["headers"]["cid"], cid);

  // Server commands.
  auto ping = server.CallAgent("ping", {}, cid, 20s);
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_EQ(*ping, R"({"Code":200,"Success":true,"Error":"","Result":"success"})");
  auto unknown = server.CallAgent("switch", {{"cmd", "restart"}, {"name", "x"}}, cid, 20s);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(json::parse(*unknown)["Code"], 517);
  EXPECT_EQ(json::parse(*unknown)["Error"], "not find switch command: restart");

  // The data files beside the program: two sar cycles (10 s apart) and the other two collectors.
  const fs::path metric = agent.Dir() / "metric";
  ASSERT_TRUE(Eventually([&] { return lines(metric / "default-sar").size() >= 2; }, 45s));
  auto sar = lines(metric / "default-sar");
  EXPECT_NE(sar[0].find("||mem:"), std::string::npos)
      << "the first line has an empty CPU section: " << sar[0];
  EXPECT_NE(sar[1].find("|cpu:"), std::string::npos) << sar[1];
  for (const char* section : {"|mem:", "|load:", "|partition@"})
    EXPECT_NE(sar[1].find(section), std::string::npos);
  // Written on the same ten-second schedule, but by a task of its own.
  ASSERT_TRUE(Eventually([&] { return !lines(metric / "default-process").empty(); }, 20s));
  auto process = lines(metric / "default-process");
  EXPECT_NE(process[0].find("@#"), std::string::npos);
  // Its first cycle may come before the process walker's first snapshot; the next one has it.
  ASSERT_TRUE(Eventually([&] { return !lines(metric / "default-network").empty(); }, 30s));
  auto network = lines(metric / "default-network");
  // The agent's own connections to the server are among them.
  EXPECT_NE(network.back().find("|127.0.0.1|" + std::to_string(server.port()) + "|"), std::string::npos)
      << network.back();

  // Stopping one service stops the group and reports it; starting it again restarts the group.
  auto stop = server.CallAgent("switch", {{"cmd", "stop"}, {"name", "collector.sar"}}, cid, 20s);
  ASSERT_TRUE(stop);
  EXPECT_EQ(json::parse(*stop)["Code"], 200);
  ASSERT_TRUE(Eventually([&] { return !recordedFor(out, "agentEvent").empty(); }));
  auto event = recordedFor(out, "agentEvent").front();
  EXPECT_EQ(event["params"]["event"], "stop");
  EXPECT_EQ(event["params"]["reason"], "stop collector.sar service by server command executed successfully.");

  // SIGTERM: the goodbye call, then exit 0. The server records the call on its own thread, which may
  // still be at it when the agent is gone.
  ASSERT_TRUE(Eventually([&] { return agent.CatchesStopSignals(); }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_TRUE(Eventually([&] { return !recordedFor(out, "close").empty(); }, 10s));
  EXPECT_NE(agent.Log().find("received SIGINT/SIGTERM, exit"), std::string::npos);
  server.Stop();
  fs::remove_all(out);
}

}  // namespace
}  // namespace ozmo::main

namespace ozmo::main {
namespace {

TEST(AgentAgainstDevServer, WithoutTheServerExitsOneButInDebugModeRegistersOnceItComesUp) {
  testsupport::RefusedPort reserved;
  const uint16_t port = reserved.port();
  const std::string endpoint = "--transport.endpoint=127.0.0.1:" + std::to_string(port);

  Agent strict({endpoint, "--transport.secure=false"});
  EXPECT_EQ(strict.Wait(), 1);
  EXPECT_NE(strict.Stderr().find("ozmo agent will exit\""), std::string::npos) << strict.Stderr();

  Agent patient({endpoint, "--transport.secure=false", "--heartbeat.period=1s", "--debug"});
  ASSERT_TRUE(Eventually([&] { return fs::exists(patient.Dir() / "ozmo-agent.log"); })) << patient.Stderr();
  EXPECT_TRUE(patient.Running());

  fs::path out = fs::temp_directory_path() / ("ozmo-e2e-late-" + std::to_string(::getpid()));
  fs::remove_all(out);
  std::ostringstream server_log;
  devserver::Server server({.port = port, .control_port = -1, .out_dir = out.string(), .quiet = true},
                           server_log);
  reserved.Release();
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Eventually([&] { return !recordedFor(out, "connect").empty(); })) << patient.Log();
  ASSERT_TRUE(Eventually([&] { return patient.CatchesStopSignals(); }));
  patient.Signal(SIGTERM);
  EXPECT_EQ(patient.Wait(), 0);
  server.Stop();
  fs::remove_all(out);
}

}  // namespace
}  // namespace ozmo::main
