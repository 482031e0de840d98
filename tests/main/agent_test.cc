#include "main/agent.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>

#include "agent_process.h"
#include "meta/meta.h"
#include "transport/request.h"
#include "transport/transport.h"

namespace ozmo::main {
namespace {

using namespace testsupport;

TEST(AgentCommandLine, ErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
  };
  // Status 2 marks a command line rejected while its flags are read, and asking for help counts as
  // that too. Status 1 marks flags that parsed but left an endpoint that is absent or has no port,
  // which is fatal only without --debug.
  const Case cases[] = {
      {{"-h"}, 2, "Usage of "},
      {{"-help"}, 2, "  -heartbeat.period duration\n"},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of "},
      {{"-heartbeat.period=5x"}, 2, "invalid value \"5x\" for flag -heartbeat.period: parse error\n"},
      {{"-log.size", "ten"}, 2, "invalid value \"ten\" for flag -log.size: parse error\n"},
      {{"-log.size"}, 2, "flag needs an argument: -log.size\n"},
      {{"-heartbeat.period=0s"}, 2, "invalid value \"0s\" for flag -heartbeat.period: must be positive\n"},
      {{}, 1, "level=error msg=\"less --transport.endpoint argument, ozmo agent will exit\"\n"},
      {{"--transport.endpoint=example"},
       1,
       "level=error msg=\"the --transport.endpoint argument format is error, should be host:port, ozmo agent "
       "will exit\"\n"},
  };
  for (const auto& c : cases) {
    Agent agent(c.args);
    EXPECT_EQ(agent.Wait(), c.status) << ::testing::PrintToString(c.args);
    EXPECT_NE(agent.Stderr().find(c.stderr_has), std::string::npos)
        << ::testing::PrintToString(c.args) << "\n"
        << agent.Stderr();
    EXPECT_FALSE(fs::exists(agent.Dir() / "ozmo-agent.log")) << "nothing is logged to the file before set-up";
  }
}

TEST(AgentCommandLine, VersionPrintsAndExitsZero) {
  for (const char* flag : {"--version", "-version"}) {
    // With --debug a missing endpoint would only warn and the agent would keep running, so exit
    // status 0 and an empty standard error show that the version flag is handled before any of
    // that.
    Agent agent({"--debug", flag});
    EXPECT_EQ(agent.Wait(), 0) << flag;
    EXPECT_EQ(agent.Stdout(), std::string(meta::kVersion) + "\n") << flag;
    EXPECT_EQ(agent.Stderr(), "") << flag;
  }
  // A "--" hides what follows it, a longer name is no match, and a flag's separate value such as
  // "h:1" does not end the search.
  EXPECT_FALSE(wantsVersion({"kelvo", "--", "--version"}));
  EXPECT_FALSE(wantsVersion({"kelvo", "--versions"}));
  EXPECT_TRUE(wantsVersion({"kelvo", "--transport.endpoint", "h:1", "-version"}));
}

// /proc/net/tcp lines of sockets listening on `port`, as local addresses in the table's hex form.
std::vector<std::string> listeners(int port) {
  std::vector<std::string> found;
  // IPv6 sockets are listed only in tcp6, so both tables are joined. Their header lines drop out
  // below because their fourth word is not a state number.
  std::istringstream table(readFile("/proc/net/tcp") + readFile("/proc/net/tcp6"));
  std::string line;
  char want[8];
  // Port 19527 gives ":4C47"; any port up to 65535 takes five characters and the terminator, which
  // fits the buffer.
  std::snprintf(want, sizeof(want), ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    // State 0A is LISTEN. Comparing only the last five characters works for both the short IPv4
    // and the long IPv6 addresses.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) found.push_back(local);
  }
  return found;
}

// One test, because every run shares the listener's fixed port.
TEST(AgentDebugRun, LogsBesideTheProgramServesDiagnosticsAndHandlesSignals) {
  // The endpoint only has to pass the host:port check: no server is started for it, and the agent
  // must stay up without one.
  Agent agent({"--debug", "--transport.endpoint=127.0.0.1:1"});
  ASSERT_TRUE(Eventually([&] { return !listeners(diag::kPort).empty(); })) << agent.Stderr();
  ASSERT_TRUE(agent.Running());
  EXPECT_EQ(listeners(diag::kPort), std::vector<std::string>{"0100007F:4C47"}) << "loopback only";
  // The listener comes up just before the main task settles into its wait for signals: only once that
  // wait has begun do the stacks show it and do signals reach the handlers.
  ASSERT_TRUE(Eventually([&] { return agent.CatchesStopSignals(); })) << agent.Stderr();

  httplib::Client client(diag::kHost, diag::kPort);
  client.set_read_timeout(10, 0);
  auto cmdline = client.Get("/debug/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  EXPECT_NE(cmdline->body.find("--transport.endpoint=127.0.0.1:1"), std::string::npos) << cmdline->body;
  auto stacks = client.Get("/debug/stacks");
  ASSERT_TRUE(stacks);
  EXPECT_NE(stacks->body.find("ozmo::tools::Hold"), std::string::npos) << stacks->body;
  // Debug mode serves the registered request handlers too: a JSON post of a request document.
  auto request = transport::EncodeRequest(transport::Request{});
  ASSERT_TRUE(request);
  auto ping = client.Post("/ping", *request, "application/json");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"Code":200,"Success":true,"Error":"","Result":"success"})");

  // SIGQUIT must log the stacks and leave the agent running. Its log entry is awaited before
  // SIGTERM goes out, since otherwise the agent could exit first.
  agent.Signal(SIGQUIT);
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("received SIGQUIT") != std::string::npos; }));
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  std::string log = agent.Log();
  EXPECT_EQ(log.rfind("time=\"", 0), 0u) << log;
  // The text sought holds a backslash and an "n", not a line feed: the stacks are escaped so that
  // they stay within one log record.
  EXPECT_NE(log.find("level=warning msg=\"received SIGQUIT\\nthread "), std::string::npos);
  EXPECT_NE(log.find("level=warning msg=\"received SIGINT/SIGTERM, exit\"\n"), std::string::npos) << log;

  // Without an endpoint, debug mode only warns and goes on.
  Agent no_endpoint({"--debug"});
  ASSERT_TRUE(Eventually([&] { return fs::exists(no_endpoint.Dir() / "ozmo-agent.log"); }));
  EXPECT_NE(no_endpoint.Stderr().find("level=warning msg=\"less --transport.endpoint argument\"\n"),
            std::string::npos)
      << no_endpoint.Stderr();
  // The first agent has already been waited for, so its listener is gone and cannot be mistaken
  // for this one's.
  ASSERT_TRUE(Eventually([&] { return !listeners(diag::kPort).empty(); }));
  ASSERT_TRUE(Eventually([&] { return no_endpoint.CatchesStopSignals(); })) << no_endpoint.Stderr();
  no_endpoint.Signal(SIGINT);
  EXPECT_EQ(no_endpoint.Wait(), 0);
}

// --log.size=0 left the agent with no log file at all, only standard error; it now means the default. The
// plain-http warning of the object storage endpoint went to standard error only, before the file was open.
// Both are said on standard error and again in the file.
TEST(AgentLogFile, WarningsBeforeTheFileIsOpenAreRepeatedInIt) {
  Agent agent({"--debug", "--log.size=0", "--obz.endpoint=http://127.0.0.1:1"});
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("using the default 30") != std::string::npos; }))
      << agent.Stderr();
  for (const std::string warning :
       {"level=warning msg=\"--log.size=0 is below 1, using the default 30\"\n",
        "level=warning msg=\"object storage endpoint http://127.0.0.1:1 is plain http: upgrade files travel "
        "unprotected\"\n"}) {
    EXPECT_NE(agent.Log().find(warning), std::string::npos) << agent.Log();
    EXPECT_NE(agent.Stderr().find(warning), std::string::npos) << agent.Stderr();
  }
  EXPECT_EQ(agent.Log().find("log file not available"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return agent.CatchesStopSignals(); })) << agent.Stderr();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST(AgentLogLevel, FlagAndDebugMode) {
  struct Case {
    std::string level;
    bool debug;
    tools::log::Level want;
  };
  // Names match in any letter case, an unknown one such as "loud" falls back to info, and debug
  // mode overrides even "error".
  const Case cases[] = {
      {"info", false, tools::log::Level::kInfo},    {"error", false, tools::log::Level::kError},
      {"WARN", false, tools::log::Level::kWarning}, {"loud", false, tools::log::Level::kInfo},
      {"error", true, tools::log::Level::kDebug},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.LoggerConfig.Level = c.level;
    config.Debugging = c.debug;
    EXPECT_EQ(logLevel(config), c.want) << c.level << " debug=" << c.debug;
  }
}

TEST(AgentStartupRule, DebugModeWarnsAndGoesOn) {
  config::Config config;
  config.Debugging = true;
  handlerErr(config, tools::Fail("boom"));  // returns
  handlerErr(config, {});
  config.Debugging = false;
  handlerErr(config, {});
  // The death test runs the call in a child process, so the exit does not end the test program. An
  // empty error, as above, returns in either mode.
  EXPECT_EXIT(handlerErr(config, tools::Fail("boom")), ::testing::ExitedWithCode(1),
              "level=error msg=\"boom, ozmo agent will exit\"");
}

TEST(AgentEndpoint, Checks) {
  EXPECT_EQ(checkEndpoint("").ErrorText(), kErrNoEndpoint);
  EXPECT_EQ(checkEndpoint("host").ErrorText(), transport::kErrEndpointFormat);
  EXPECT_TRUE(checkEndpoint("host:1"));
  // The colons inside the brackets belong to the IPv6 address; only the one after them introduces
  // the port.
  EXPECT_TRUE(checkEndpoint("[::1]:9000"));
}

}  // namespace
}  // namespace ozmo::main
