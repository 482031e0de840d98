// The /metrics page of a running agent: it parses as the Prometheus text format and its counters move as
// the agent works.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <sstream>

#include "agent_process.h"
#include "devserver/server.h"
#include "diag/diag.h"
#include "support/prom_text.h"
#include "support/temp_dir.h"

namespace ozmo::main {
namespace {

using namespace testsupport;

// The page of the agent started from `dir`: the port is fixed, and another agent on this machine may hold
// it for a while.
PromText scrape(const fs::path& dir) {
  httplib::Client client(diag::kHost, diag::kPort);
  client.set_read_timeout(10, 0);
  auto cmdline = client.Get("/debug/cmdline");
  if (!cmdline || cmdline->body.find(dir.string()) == std::string::npos) {
    return PromText{.error = "the listener is not this agent's"};
  }
  auto page = client.Get("/metrics");
  if (!page) return PromText{.error = "no answer"};
  if (page->status != 200) return PromText{.error = "status " + std::to_string(page->status)};
  if (page->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0) != 0) {
    return PromText{.error = "content type " + page->get_header_value("Content-Type")};
  }
  PromText parsed = ParsePromText(page->body);
  if (!parsed.error.empty()) parsed.error += "\n" + page->body;
  return parsed;
}

double at(const PromText& m, const std::string& series) {
  auto it = m.samples.find(series);
  return it == m.samples.end() ? -1 : it->second;
}

// Runs `promtool check metrics` on the page when the machine has it; empty when it passed or is missing.
std::string promtoolProblems() {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return "";
  const std::string cmd =
      "curl -sf http://127.0.0.1:" + std::to_string(diag::kPort) + "/metrics | promtool check metrics 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "cannot run promtool";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  return status == 0 ? "" : "promtool: " + out;
}

TEST(AgentMetricsPage, ParsesAndMovesWithTheAgentsWork) {
  testsupport::TempDir out;  // Removed however the test ends.
  std::ostringstream server_log;
  devserver::Server server({.port = 0, .control_port = -1, .out_dir = out.path(), .quiet = true}, server_log);
  ASSERT_TRUE(server.Start());
  // `prof` alone opens the listener.
  Agent agent({"--prof", "--transport.endpoint=127.0.0.1:" + std::to_string(server.port()),
               "--transport.secure=false", "--heartbeat.period=100ms"});
  ASSERT_TRUE(Eventually([&] { return agent.CatchesStopSignals(); })) << agent.Stderr();

  // The port is fixed: an agent of another test run on this machine may hold it, and then ours, failing to
  // listen, says so in its log.
  PromText first;
  bool port_taken = false;
  ASSERT_TRUE(Eventually([&] {
    first = scrape(agent.Dir());
    port_taken = agent.Log().find("Start http server failed") != std::string::npos;
    return port_taken || (first.error.empty() && at(first, "ozmo_heartbeats_total") >= 1);
  })) << first.error;
  if (port_taken) GTEST_SKIP() << "the diagnostics port is held by another process";
  EXPECT_EQ(first.types.at("ozmo_calls_total"), "counter");
  EXPECT_GT(at(first, "process_resident_memory_bytes"), 0);
  EXPECT_GT(at(first, "process_threads"), 1);
  EXPECT_GT(at(first, "process_open_fds"), 2);
  EXPECT_GE(at(first, "process_cpu_seconds_total"), 0);
  EXPECT_EQ(at(first, "ozmo_monitor_running"), 1);
  EXPECT_EQ(at(first, "ozmo_heartbeat_failures_total"), 0);

  auto ping = server.CallAgent("ping", {}, "", 20s);
  ASSERT_TRUE(ping) << ping.error().text();
  PromText second;
  ASSERT_TRUE(Eventually([&] {
    second = scrape(agent.Dir());
    return second.error.empty() &&
           at(second, "ozmo_heartbeats_total") >= at(first, "ozmo_heartbeats_total") + 2;
  })) << second.error;
  EXPECT_EQ(at(second, "ozmo_server_calls_total{handler=\"ping\"}"), 1);
  EXPECT_GE(at(second, "ozmo_calls_total{handler=\"heartbeat\"}"), at(second, "ozmo_heartbeats_total"));
  EXPECT_EQ(promtoolProblems(), "");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  server.Stop();
}

}  // namespace
}  // namespace ozmo::main
