// The start-up sequence of the real agent: the steps in their fixed order, and the services' own log lines
// in the same order.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "agent_process.h"
#include "devserver/server.h"
#include "main/agent.h"

namespace ozmo::main {
namespace {

using namespace testsupport;

const std::vector<std::string> kSteps = {
    "os info",
    "config",
    "endpoint check",
    "channels",
    "transport",
    "failure guard",
    "log file",
    "heartbeat",
    "upgrade",
    "logstash",
    "process walker",
    "process collector",
    "network and sar collectors",
    "controller",
    "monitor",
    "diagnostics listener",
    "hold",
};

// Positions of `parts` in `text`, each searched after the previous one; npos from the first one missing.
std::vector<size_t> inOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<size_t> at;
  size_t from = 0;
  for (const auto& part : parts) {
    const size_t found = text.find(part, from);
    at.push_back(found);
    if (found == std::string::npos) break;
    from = found + part.size();
  }
  return at;
}

TEST(AgentStartup, StepsRunInTheirFixedOrder) {
  fs::path out = fs::temp_directory_path() / ("ozmo-startup-out-" + std::to_string(::getpid()));
  fs::remove_all(out);
  std::ostringstream server_log;
  devserver::Server server({.port = 0, .control_port = -1, .out_dir = out.string(), .quiet = true},
                           server_log);
  ASSERT_TRUE(server.Start());
  Agent agent({"--debug", "--transport.endpoint=127.0.0.1:" + std::to_string(server.port()),
               "--transport.secure=false"});
  ASSERT_TRUE(Eventually([&] { return agent.CatchesStopSignals(); })) << agent.Stderr();

  // The trace of the steps, logged once start-up is over (the listener's port may be another agent's).
  const std::string marker = "msg=\"start-up steps: ";
  ASSERT_TRUE(Eventually([&] { return agent.Log().find(marker) != std::string::npos; })) << agent.Log();
  std::string traced = agent.Log().substr(agent.Log().find(marker) + marker.size());
  traced = traced.substr(0, traced.find('"'));
  std::vector<std::string> names;
  double last_ms = 0;
  for (size_t from = 0; from < traced.size();) {
    size_t end = traced.find("; ", from);
    if (end == std::string::npos) end = traced.size();
    const std::string step = traced.substr(from, end - from);  // "<n> <name> +<ms>ms"
    from = end + 2;
    const size_t blank = step.find(' '), plus = step.rfind(" +");
    ASSERT_NE(plus, std::string::npos) << step;
    EXPECT_EQ(std::stoi(step.substr(0, blank)), static_cast<int>(names.size()) + 1) << step;
    names.push_back(step.substr(blank + 1, plus - blank - 1));
    const double ms = std::stod(step.substr(plus + 2));
    EXPECT_GE(ms, last_ms) << step;
    last_ms = ms;
  }
  EXPECT_EQ(names, kSteps) << traced;

  // What the services say as they start, in the same order: before the log file (step 7) on standard
  // error, then in the file.
  const std::string err = agent.Stderr();
  const auto early = inOrder(err, {"debug for os info: ", "Start transport service successfully."});
  EXPECT_EQ(early.size(), 2u) << err;
  EXPECT_NE(early.back(), std::string::npos) << err;
  EXPECT_EQ(err.find("[heartbeat] start"), std::string::npos) << "logged after the log file is set up";
  const std::string log = agent.Log();
  const auto later =
      inOrder(log, {"[heartbeat] start successfully.", "add handler upgrade", "add handler switch",
                    "[Controller] register config.check service", "[Controller] register logstash service",
                    "[Controller] register collector.network service",
                    "[Controller] register collector.sar service", "starting monitor:"});
  EXPECT_EQ(later.size(), 8u) << log;
  EXPECT_NE(later.back(), std::string::npos) << log;
  // The controller starts its services in registration order in a task of its own.
  ASSERT_TRUE(
      Eventually([&] { return agent.Log().find("start collector.sar service") != std::string::npos; }));
  const auto started = inOrder(agent.Log(), {"[Controller] start config.check service successfully.",
                                             "[Controller] start logstash service successfully.",
                                             "[Controller] start collector.network service successfully.",
                                             "[Controller] start collector.sar service successfully."});
  EXPECT_NE(started.back(), std::string::npos) << log;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  server.Stop();
  fs::remove_all(out);
}

TEST(AgentStartup, KubernetesModeLeavesTheMonitorOut) {
  fs::path out = fs::temp_directory_path() / ("ozmo-startup-k8s-out-" + std::to_string(::getpid()));
  fs::remove_all(out);
  std::ostringstream server_log;
  devserver::Server server({.port = 0, .control_port = -1, .out_dir = out.string(), .quiet = true},
                           server_log);
  ASSERT_TRUE(server.Start());
  Agent agent({"--agent.mode=mc_k8s", "--transport.endpoint=127.0.0.1:" + std::to_string(server.port()),
               "--transport.secure=false"});
  ASSERT_TRUE(Eventually([&] { return agent.CatchesStopSignals(); })) << agent.Stderr();
  ASSERT_TRUE(Eventually([&] {
    return agent.Log().find("Not run resource monitor in k8s") != std::string::npos;
  })) << agent.Log();
  EXPECT_EQ(agent.Log().find("starting monitor:"), std::string::npos);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  server.Stop();
  fs::remove_all(out);
}

}  // namespace
}  // namespace ozmo::main
