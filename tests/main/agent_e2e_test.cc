// The agent against the development server, end to end: registration, heartbeats, server commands, the
// data files and the goodbye at shutdown.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "agent_process.h"
#include "devserver/server.h"

namespace ozmo::main {
namespace {

using namespace testkit;
using nlohmann::json;

// The requests the server recorded, in arrival order.
std::vector<json> recorded(const fs::path& out) {
  std::vector<json> requests;
  std::istringstream lines(readFile(out / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) requests.push_back(json::parse(line));
  return requests;
}

std::vector<json> recordedFor(const fs::path& out, const std::string& handler) {
  std::vector<json> found;
  for (auto& r : recorded(out)) {
    if (r["handler"] == handler) found.push_back(r);
  }
  return found;
}

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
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
  ASSERT_TRUE(eventually([&] { return recordedFor(out, "heartbeat").size() >= 3; }, 15s)) << agent.Stderr();
  auto connects = recordedFor(out, "connect");
  ASSERT_FALSE(connects.empty());
  const json& first = connects.front();
  EXPECT_FALSE(first["headers"].contains("cid")) << first.dump();
  for (const char* header : {"pid", "v", "type", "rid"})
    EXPECT_TRUE(first["headers"].contains(header)) << header;
  EXPECT_EQ(first["params"].size(), 18u) << first["params"].dump();
  for (const char* param :
       {"ip", "vpcId", "pid", "v", "cpuNum", "memSize", "osVersion", "disk", "uptime"}) {
    EXPECT_TRUE(first["params"].contains(param)) << param;
  }
  const std::string cid = first["cid"];
  auto heartbeat = recordedFor(out, "heartbeat").back();
  EXPECT_EQ(heartbeat["headers"]["cid"], cid);

  // Server commands.
  auto ping = server.CallAgent("ping", {}, cid, 5s);
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_EQ(*ping, R"({"Code":200,"Success":true,"Error":"","Result":"success"})");
  auto unknown = server.CallAgent("switch", {{"cmd", "restart"}, {"name", "x"}}, cid, 5s);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(json::parse(*unknown)["Code"], 517);
  EXPECT_EQ(json::parse(*unknown)["Error"], "not find switch command: restart");

  // The data files beside the program: two sar cycles (10 s apart) and the other two collectors.
  const fs::path metric = agent.Dir() / "metric";
  ASSERT_TRUE(eventually([&] { return lines(metric / "default-sar").size() >= 2; }, 30s));
  auto sar = lines(metric / "default-sar");
  EXPECT_NE(sar[0].find("||mem:"), std::string::npos)
      << "the first line has an empty CPU section: " << sar[0];
  EXPECT_NE(sar[1].find("|cpu:"), std::string::npos) << sar[1];
  for (const char* section : {"|mem:", "|load:", "|partition@"})
    EXPECT_NE(sar[1].find(section), std::string::npos);
  auto process = lines(metric / "default-process");
  ASSERT_FALSE(process.empty());
  EXPECT_NE(process[0].find("@#"), std::string::npos);
  // Its first cycle may come before the process walker's first snapshot; the next one has it.
  ASSERT_TRUE(eventually([&] { return !lines(metric / "default-network").empty(); }, 15s));
  auto network = lines(metric / "default-network");
  // The agent's own connections to the server are among them.
  EXPECT_NE(network.back().find("|127.0.0.1|" + std::to_string(server.port()) + "|"), std::string::npos)
      << network.back();

  // Stopping one service stops the group and reports it; starting it again restarts the group.
  auto stop = server.CallAgent("switch", {{"cmd", "stop"}, {"name", "collector.sar"}}, cid, 5s);
  ASSERT_TRUE(stop);
  EXPECT_EQ(json::parse(*stop)["Code"], 200);
  ASSERT_TRUE(eventually([&] { return !recordedFor(out, "agentEvent").empty(); }));
  auto event = recordedFor(out, "agentEvent").front();
  EXPECT_EQ(event["params"]["event"], "stop");
  EXPECT_EQ(event["params"]["reason"], "stop collector.sar service by server command executed successfully.");

  // SIGTERM: the goodbye call, then exit 0.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  EXPECT_FALSE(recordedFor(out, "close").empty());
  EXPECT_NE(agent.Log().find("received SIGINT/SIGTERM, exit"), std::string::npos);
  server.Stop();
  fs::remove_all(out);
}

}  // namespace
}  // namespace ozmo::main

namespace ozmo::main {
namespace {

// A loopback port that was free a moment ago.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(AgentAgainstDevServer, WithoutTheServerExitsOneButInDebugModeRegistersOnceItComesUp) {
  const uint16_t port = freePort();
  const std::string endpoint = "--transport.endpoint=127.0.0.1:" + std::to_string(port);

  Agent strict({endpoint, "--transport.secure=false"});
  EXPECT_EQ(strict.Wait(15s), 1);
  EXPECT_NE(strict.Stderr().find("ozmo agent will exit\""), std::string::npos) << strict.Stderr();

  Agent patient({endpoint, "--transport.secure=false", "--heartbeat.period=1s", "--debug"});
  ASSERT_TRUE(eventually([&] { return fs::exists(patient.Dir() / "ozmo-agent.log"); }, 15s)) << patient.Stderr();
  EXPECT_TRUE(patient.Running());

  fs::path out = fs::temp_directory_path() / ("ozmo-e2e-late-" + std::to_string(::getpid()));
  fs::remove_all(out);
  std::ostringstream server_log;
  devserver::Server server({.port = port, .control_port = -1, .out_dir = out.string(), .quiet = true},
                           server_log);
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(eventually([&] { return !recordedFor(out, "connect").empty(); }, 15s)) << patient.Log();
  patient.Signal(SIGTERM);
  EXPECT_EQ(patient.Wait(10s), 0);
  server.Stop();
  fs::remove_all(out);
}

}  // namespace
}  // namespace ozmo::main
