#include "tools/command.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace ozmo::tools {
namespace {

using testsupport::Eventually;
using namespace std::chrono_literals;

CommandResult sh(const std::string& script, std::chrono::milliseconds timeout = 10s) {
  return RunCommand({"sh", "-c", script}, timeout);
}

TEST(RunCommand, OutcomeAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::string output, status;  // status "" means success
  };
  // In the fourth case the word after the script becomes `$0`, and the next two become `$1` and
  // `$2`. They come back unexpanded, which shows that arguments reach the program as given.
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; echo out2"}, "out\nerr\nout2\n", ""},
      {{"sh", "-c", "printf partial; exit 3"}, "partial", "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"},
      {{"sh", "-c", "echo \"$1|$2\"", "sh", "two words", "$HOME;*"}, "two words|$HOME;*\n", ""},
      {{"cat"}, "", ""},  // stdin is /dev/null, so cat ends at once
      {{"sh", "-c", "exec >&-; exec 2>&-; exit 0"}, "", ""},
      {{"ozmo-no-such-command"}, "", "exec: \"ozmo-no-such-command\": executable file not found in $PATH"},
      {{}, "", "exec: no command"},
  };
  for (const auto& c : cases) {
    std::string name = c.argv.empty() ? "(empty)" : c.argv.back();
    CommandResult r = RunCommand(c.argv, 10s);
    EXPECT_EQ(r.output, c.output) << name;
    EXPECT_EQ(r.status.ErrorText(), c.status) << name;
    EXPECT_EQ(static_cast<bool>(r.status), c.status.empty()) << name;
  }
  CommandResult no_path = RunCommand({"/nonexistent/ozmo-bin"}, 10s);
  // rfind from position 0 tests for a prefix; the system's error text after it is left open.
  EXPECT_EQ(no_path.status.ErrorText().rfind("fork/exec /nonexistent/ozmo-bin: ", 0), 0u)
      << no_path.status.ErrorText();
}

// The state letter follows the command name, which is in parentheses and may itself contain one,
// so the last `)` is searched for: `42 (sleep) Z 1` gives ` Z `. A zombie counts as gone because
// it has ended and only waits to be reaped. A missing stat file means the process no longer
// exists.
bool gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return true;
  auto close = content.rfind(')');
  return close != std::string::npos && content.compare(close + 1, 3, " Z ") == 0;  // a zombie
}

TEST(RunCommand, TimeoutKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep stays in the group and prints its pid first. The timeout leaves a loaded machine
  // ample time for that, and still ends the command long before the sleep would.
  CommandResult r = sh("sleep 30 & echo $!; wait", 2s);
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.status.ErrorText(), "signal: killed");
  EXPECT_LT(elapsed, 20s);  // killed, not waited for
  std::string pid = r.output.substr(0, r.output.find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(Eventually([&] { return gone(pid); })) << "background child " << pid << " survived";
}

// Zero is a limit that has already run out, not a way to ask for none; `kNoTimeout` is for that.
TEST(RunCommand, ZeroTimeoutKillsAtOnce) {
  EXPECT_EQ(RunCommand({"sleep", "30"}, 0ms).status.ErrorText(), "signal: killed");
}

// There is no time-out here, so only the stop request can end the sleep early; otherwise it would
// exit normally and the status would be empty.
TEST(RunCommand, StopRequestKills) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  CommandResult r = RunCommand({"sleep", "30"}, kNoTimeout, source.get_token());
  EXPECT_EQ(r.status.ErrorText(), "signal: killed");
}

// The background sleep inherits the output pipe and holds it open for 30 seconds. The call must
// therefore return once the shell exits, not when the pipe reaches its end.
TEST(RunCommand, DoesNotWaitForBackgroundChildrenHoldingThePipe) {
  auto start = std::chrono::steady_clock::now();
  CommandResult r = sh("sleep 30 & echo started", 60s);
  EXPECT_TRUE(r.status) << r.status.ErrorText();
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunCommand, OutputIsBounded) {
  CommandResult r = sh("head -c 20000000 /dev/zero");
  EXPECT_TRUE(r.status) << r.status.ErrorText();  // the child is drained to its end, not blocked
  EXPECT_EQ(r.output.size(), kMaxCommandOutput);
}

// The count includes the descriptor the iteration itself opens; it is there in both counts, so
// comparing them stays fair.
size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RunCommand, LeaksNoDescriptors) {
  // The five runs end in different ways: success, failure, time-out, a command that is not found,
  // and a stop requested before the start.
  size_t before = openFds();
  (void)sh("echo hi");
  (void)sh("exit 1");
  (void)sh("sleep 30", 50ms);
  (void)RunCommand({"ozmo-no-such-command"}, 1s);
  std::stop_source source;
  source.request_stop();
  (void)RunCommand({"sleep", "30"}, 10s, source.get_token());
  EXPECT_EQ(openFds(), before);
  // Nor does the child inherit any beyond 0, 1 and 2 (ls itself holds one for the listing).
  CommandResult r = sh("ls /proc/self/fd | wc -l");
  EXPECT_EQ(r.output, "4\n");
}

TEST(RunCommand, ConcurrentCallsKeepTheirOwnOutput) {
  constexpr int kThreads = 8;
  std::vector<std::string> outputs(kThreads);
  {
    // Leaving this block joins the threads, so `outputs` is complete when it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&outputs, i] {
        for (int k = 0; k < 5; ++k) {
          CommandResult r = RunCommand({"sh", "-c", "echo $0", std::to_string(i)}, 10s);
          // Each thread touches only its own element of a vector that is not resized, so no lock
          // is needed.
          if (!r.status || r.output != std::to_string(i) + "\n") outputs[i] += "bad:" + r.output;
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outputs[i], "") << i;
}

}  // namespace
}  // namespace ozmo::tools
