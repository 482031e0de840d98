#include "main/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ozmo::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to `limit` for `done`, checking every 20 ms.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The agent started from a fresh directory through a symlink, as an installed copy would be.
class Agent {
 public:
  explicit Agent(const std::vector<std::string>& args) {
    dir_ = fs::temp_directory_path() /
           ("ozmo-agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_symlink(OZMO_KELVO, dir_ / "kelvo");
    std::vector<std::string> argv_text{(dir_ / "kelvo").string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    fs::remove_all(dir_);
  }

  // The exit status, or -1 when it did not exit in time.
  int Wait(std::chrono::milliseconds limit = 10s) {
    int status = 0;
    bool exited = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!exited) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  std::string Stderr() const { return readFile(dir_ / "stderr"); }
  std::string Log() const { return readFile(dir_ / "ozmo-agent.log"); }
  const fs::path& Dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST(AgentCommandLine, ErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
  };
  const Case cases[] = {
      {{"-h"}, 2, "Usage of "},
      {{"-help"}, 2, "  -heartbeat.period duration\n"},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of "},
      {{"-heartbeat.period=5x"}, 2, "invalid value \"5x\" for flag -heartbeat.period: parse error\n"},
      {{"-log.size", "ten"}, 2, "invalid value \"ten\" for flag -log.size: parse error\n"},
      {{"-log.size"}, 2, "flag needs an argument: -log.size\n"},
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
        << ::testing::PrintToString(c.args) << "\n" << agent.Stderr();
    EXPECT_FALSE(fs::exists(agent.Dir() / "ozmo-agent.log")) << "nothing is logged to the file before set-up";
  }
}

// /proc/net/tcp lines of sockets listening on `port`, as local addresses in the table's hex form.
std::vector<std::string> listeners(int port) {
  std::vector<std::string> found;
  std::istringstream table(readFile("/proc/net/tcp") + readFile("/proc/net/tcp6"));
  std::string line;
  char want[8];
  std::snprintf(want, sizeof(want), ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) found.push_back(local);
  }
  return found;
}

// One test, because every run shares the listener's fixed port.
TEST(AgentDebugRun, LogsBesideTheProgramServesDiagnosticsAndHandlesSignals) {
  Agent agent({"--debug", "--transport.endpoint=127.0.0.1:1"});
  ASSERT_TRUE(eventually([&] { return !listeners(diag::kPort).empty(); })) << agent.Stderr();
  ASSERT_TRUE(agent.Running());
  EXPECT_EQ(listeners(diag::kPort), std::vector<std::string>{"0100007F:4C47"}) << "loopback only";

  httplib::Client client(diag::kHost, diag::kPort);
  client.set_read_timeout(10, 0);
  auto cmdline = client.Get("/debug/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  EXPECT_NE(cmdline->body.find("--transport.endpoint=127.0.0.1:1"), std::string::npos) << cmdline->body;
  auto stacks = client.Get("/debug/stacks");
  ASSERT_TRUE(stacks);
  EXPECT_NE(stacks->body.find("ozmo::tools::Hold"), std::string::npos) << stacks->body;

  agent.Signal(SIGQUIT);
  ASSERT_TRUE(eventually([&] { return agent.Log().find("received SIGQUIT") != std::string::npos; }));
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  std::string log = agent.Log();
  EXPECT_EQ(log.rfind("time=\"", 0), 0u) << log;
  EXPECT_NE(log.find("level=warning msg=\"received SIGQUIT\\nthread "), std::string::npos);
  EXPECT_NE(log.find("level=warning msg=\"received SIGINT/SIGTERM, exit\"\n"), std::string::npos) << log;

  // Without an endpoint, debug mode only warns and goes on.
  Agent no_endpoint({"--debug"});
  ASSERT_TRUE(eventually([&] { return fs::exists(no_endpoint.Dir() / "ozmo-agent.log"); }));
  EXPECT_NE(no_endpoint.Stderr().find("level=warning msg=\"less --transport.endpoint argument\"\n"),
            std::string::npos)
      << no_endpoint.Stderr();
  ASSERT_TRUE(eventually([&] { return !listeners(diag::kPort).empty(); }));
  no_endpoint.Signal(SIGINT);
  EXPECT_EQ(no_endpoint.Wait(), 0);
}

TEST(AgentLogLevel, FlagAndDebugMode) {
  struct Case {
    std::string level;
    bool debug;
    tools::log::Level want;
  };
  const Case cases[] = {
      {"info", false, tools::log::Level::kInfo},   {"error", false, tools::log::Level::kError},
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
  EXPECT_EXIT(handlerErr(config, tools::Fail("boom")), ::testing::ExitedWithCode(1),
              "level=error msg=\"boom, ozmo agent will exit\"");
}

TEST(AgentEndpoint, Checks) {
  EXPECT_EQ(checkEndpoint("").ErrorText(), kErrNoEndpoint);
  EXPECT_EQ(checkEndpoint("host").ErrorText(), kErrEndpointFormat);
  EXPECT_TRUE(checkEndpoint("host:1"));
  EXPECT_TRUE(checkEndpoint("[::1]:9000"));
}

}  // namespace
}  // namespace ozmo::main
