#include "channel/bash/bash.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace ozmo::channel::bash {
namespace {

using testsupport::readFile;
using namespace std::chrono_literals;
using testsupport::TempDir;

// A script that writes each of its arguments, NUL-terminated, to args.bin beside it.
std::string argsRecorder(const TempDir& dir) {
  // The NUL after each argument keeps empty words and words with line ends apart: {"a", ""} is
  // stored as a, NUL, NUL.
  return dir.Write(
      "record.sh",
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$(dirname \"$0\")/args.bin\"\n", 0755);
}

// Reverses argsRecorder: every NUL closes one argument, so adjacent NULs give an empty string. It
// relies on the text ending in a NUL, as the recorder writes it; a file that does not exist reads
// as empty text and gives no arguments.
std::vector<std::string> recordedArgs(const TempDir& dir) {
  std::vector<std::string> out;
  std::string text = readFile(dir.Join("args.bin"));
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(ExecScript, ArgumentWordsArriveUnchanged) {
  TempDir dir;
  const std::string script = argsRecorder(dir);
  const std::string marker = dir.Join("pwned");
  // Words that a second parse by a shell would split, drop, expand or run. The touch forms would
  // also create the marker file, so its absence shows that none was executed.
  const std::vector<std::string> args = {"plain",
                                         "two words",
                                         "",
                                         "it's",
                                         "\"quoted\"",
                                         "$(touch " + marker + ")",
                                         "`touch " + marker + "`",
                                         "; touch " + marker,
                                         "a\nnew line",
                                         "*",
                                         "$HOME",
                                         "back\\slash",
                                         "'",
                                         "-v",
                                         "&& exit 7"};
  Channel channel;
  ExecResult r = channel.ExecScript(service::Background(), script, args);
  ASSERT_TRUE(r.success) << r.error << r.output;
  EXPECT_EQ(recordedArgs(dir), args);
  EXPECT_FALSE(std::ifstream(marker).good()) << "the shell interpreted an argument";
}

TEST(ExecScript, ScriptPathIsNotInterpretedEither) {
  TempDir dir;
  const std::string odd = dir.Write("it's a $(script).sh", "#!/bin/sh\necho ran\n", 0755);
  Channel channel;
  ExecResult r = channel.ExecScript(service::Background(), odd, {});
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "ran\n");
}

TEST(ExecScript, MissingScriptRunsNothing) {
  TempDir dir;
  const std::string missing = dir.Join("nope.sh");
  Channel channel;
  ExecResult r = channel.ExecScript(service::Background(), missing, {"x"});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, missing + " not found");
  EXPECT_EQ(r.output, "");
}

TEST(ExecScript, OutputAndErrorTogetherInOrderAndFailureKeepsThem) {
  TempDir dir;
  const std::string script =
      dir.Write("mixed.sh", "#!/bin/sh\necho out1\necho err1 >&2\necho out2\necho err2 >&2\nexit 3\n", 0755);
  Channel channel;
  ExecResult r = channel.ExecScript(service::Background(), script, {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "exit status 3");
  // This interleaving can be expected only if both streams share one destination; two separate
  // pipes would not keep the order between them.
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\n");
}

// The state letter in /proc/PID/stat follows the name in parentheses, as in "123 (sleep) Z 1", so
// ") Z " finds a zombie. A process that no longer exists has no such file, which reads as empty
// text.
bool processGone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // A killed process that its new parent has not reaped yet is a zombie: gone for our purpose.
  return text.empty() || text.find(") Z ") != std::string::npos;
}

TEST(ExecScript, BackgroundContextIsLimitedAndTheWholeGroupDies) {
  TempDir dir;
  // The script's own child must die too: killing only the shell would leave the sleep running for
  // 30 seconds. Its pid goes to a file, so that the test can look for it afterwards.
  const std::string script = dir.Write(
      "slow.sh", "#!/bin/sh\nsleep 30 &\necho $! > \"$(dirname \"$0\")/child\"\necho started\nwait\n", 0755);
  Channel channel(200ms);
  ExecResult r = channel.ExecScript(service::Background(), script, {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  const std::string child = readFile(dir.Join("child")).substr(0, readFile(dir.Join("child")).find('\n'));
  ASSERT_FALSE(child.empty());
  // Polled, because the killed child may still be visible for a moment after ExecScript returns.
  EXPECT_TRUE(testsupport::Eventually([&] { return processGone(child); })) << "child " << child << " lives";
}

TEST(ExecScript, OtherContextHasNoLimitButEndsTheScriptWhenCancelled) {
  TempDir dir;
  const std::string quick = dir.Write("quick.sh", "#!/bin/sh\nsleep 0.4\necho done\n", 0755);
  const std::string slow = dir.Write("slow.sh", "#!/bin/sh\necho waiting\nexec sleep 30\n", 0755);
  Channel channel(50ms);  // Would kill "quick" if it applied.
  service::Context ctx;
  ExecResult r = channel.ExecScript(ctx, quick, {});
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "done\n");

  // Declared after ctx, so the thread is joined before the context it cancels is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  r = channel.ExecScript(ctx, slow, {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "signal: killed");
}

TEST(ExecScript, HugeOutputStaysBounded) {
  TempDir dir;
  // 100,000,000 bytes is far beyond the 16 MiB (16,777,216 bytes) allowed below. The script must
  // still succeed, so the surplus has to be dropped without blocking or killing it.
  const std::string script =
      dir.Write("loud.sh", "#!/bin/sh\nhead -c 100000000 /dev/zero\necho end >&2\n", 0755);
  Channel channel;
  ExecResult r = channel.ExecScript(service::Background(), script, {});
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_LE(r.output.size(), size_t{16} * 1024 * 1024);
  EXPECT_GT(r.output.size(), size_t{1024} * 1024);
}

TEST(Channel, ProcessInstanceIsOneAndItsLifecycleSwitches) {
  Channel& a = GetInstance();
  EXPECT_EQ(&a, &GetInstance());
  EXPECT_TRUE(a.IsStopped());
  ASSERT_TRUE(a.Start());
  EXPECT_FALSE(a.IsStopped());
  ASSERT_TRUE(a.Stop());
  EXPECT_TRUE(a.IsStopped());
}

}  // namespace
}  // namespace ozmo::channel::bash
