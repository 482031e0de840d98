// The devserver's web view in a real browser: headless Chromium loads the page from a devserver that a
// real agent reports to, and the page's test hook (?selftest) waits until it shows the agent, a chart
// with points and the process table, sorts the table, presses Ping and writes what it saw into the page,
// which Chromium then dumps. On failure the test leaves a screenshot of the page and names it in its output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "devserver/server.h"
#include "main/agent_process.h"
#include "support/temp_dir.h"

namespace ozmo::e2e {
namespace {

using namespace testsupport;
using nlohmann::json;

// The collectors write their first lines about 10 s after start.
constexpr auto kDataWait = 40s;
constexpr auto kBrowserLimit = 45s;

// OZMO_CHROMIUM, else chromium (or chromium-browser) on PATH; empty when there is none.
std::string findChromium() {
  if (const char* set = std::getenv("OZMO_CHROMIUM"); set != nullptr && *set != '\0') return set;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return "";
}

// Runs Chromium headless on `url` with a fresh profile, its own process group and a bounded time;
// `mode` is "--dump-dom" or "--screenshot=FILE"; timers get `budget_ms` of virtual time, which waits for
// pending fetches. Gives what it printed on standard output.
std::string runChromium(const std::string& chromium, const std::string& url, const std::string& mode,
                        int budget_ms, const fs::path& work) {
  static int runs = 0;
  const fs::path profile = work / ("profile-" + std::to_string(++runs));
  fs::create_directories(profile);
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--window-size=1280,1400",
                                   "--virtual-time-budget=" + std::to_string(budget_ms),
                                   mode};
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path out = work / "chromium.out";
  const fs::path err = work / "chromium.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0) << "cannot start " << chromium;
  if (rc != 0) return "";
  // Seen without reaping, so the group's id stays Chromium's until its helpers are killed with it.
  const bool exited = Eventually(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      },
      kBrowserLimit);
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!exited) ADD_FAILURE() << "chromium did not finish within " << kBrowserLimit.count() << " s";
  std::string printed = readFile(out);
  if (printed.empty()) ADD_FAILURE() << "chromium printed nothing; its errors:\n" << readFile(err);
  return printed;
}

// The text of <pre id="selftest" ...>...</pre> in a dumped page, entities undone.
std::string selfTestText(const std::string& dom) {
  const size_t open = dom.find("<pre id=\"selftest\"");
  if (open == std::string::npos) return "";
  const size_t begin = dom.find('>', open);
  const size_t end = dom.find("</pre>", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  std::string text = dom.substr(begin + 1, end - begin - 1);
  for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), c);
  }
  return text;
}

TEST(WebView, ChromiumShowsTheAgentAndPingsIt) {
  const std::string chromium = findChromium();
  if (chromium.empty())
    GTEST_SKIP() << "no chromium on PATH (scripts/setup.sh installs it; OZMO_CHROMIUM names one)";
  TempDir out;
  std::ostringstream server_log;
  devserver::Server server(
      devserver::ServerOptions{
          .port = 0, .control_port = -1, .out_dir = out.path(), .quiet = true, .web_port = 0},
      server_log);
  ASSERT_TRUE(server.Start());
  Agent agent({"--transport.endpoint=127.0.0.1:" + std::to_string(server.port()), "--transport.secure=false",
               "--logstash.push.period=300ms", "--heartbeat.period=1s"});

  // The page is checked once the server holds what it is to show.
  std::string cid;
  ASSERT_TRUE(Eventually(
      [&] {
        json agents = server.Status()["agents"];
        if (agents.empty()) return false;
        cid = agents[0]["cid"];
        return !server.View().SarJson(cid, 0)["points"].empty() &&
               !server.View().ProcessesJson(cid)["processes"].empty();
      },
      kDataWait))
      << agent.Stderr() << agent.Log();

  const std::string url = "http://127.0.0.1:" + std::to_string(server.web_port()) + "/";
  const fs::path work = fs::path(out.path()) / "browser";
  fs::create_directories(work);
  const std::string dom = runChromium(chromium, url + "?selftest=1", "--dump-dom", 60000, work);
  const json seen = json::parse(selfTestText(dom), nullptr, false);
  bool ok = seen.is_object();
  EXPECT_TRUE(ok) << "the page's test hook did not finish; the page:\n" << dom.substr(0, 4000);
  if (ok) {
    EXPECT_GE(seen["agents"].get<int>(), 1) << seen.dump();
    EXPECT_GE(seen["points"].get<int>(), 1) << seen.dump();
    EXPECT_GE(seen["processes"].get<int>(), 1) << seen.dump();
    EXPECT_EQ(seen["sortedByPid"], true) << seen.dump();
    EXPECT_EQ(seen["ping"]["status"], 200) << seen.dump();
    EXPECT_EQ(seen["ping"]["doc"]["Success"], true) << seen.dump();
    EXPECT_GE(seen["calls"].get<int>(), 1) << seen.dump();
  }
  // The button's call went to the agent and came back answered.
  json calls = server.View().CallsJson(cid);
  EXPECT_TRUE(!calls.empty() && calls[0]["handler"] == "ping" && calls[0]["ok"] == true) << calls.dump();

  if (::testing::Test::HasFailure()) {
    const fs::path dir = fs::path(OZMO_BINARY_DIR) / "test-output";
    fs::create_directories(dir);
    const fs::path shot = dir / "webview_e2e.png";
    runChromium(chromium, url, "--screenshot=" + shot.string(), 6000, work);
    ::testing::Test::RecordProperty("screenshot", shot.string());
    ADD_FAILURE() << "screenshot of the page: " << shot.string();
  }
}

}  // namespace
}  // namespace ozmo::e2e
