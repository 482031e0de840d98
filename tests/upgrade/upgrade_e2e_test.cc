// Whole upgrades against the development server: the command over the gateway (plain TCP), the files
// from its object store over https with a test CA, the script run, and the callbacks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "tools/file.h"
#include "upgrade_fixture.h"

namespace ozmo::upgrade {
namespace {

using testsupport::Eventually;
using testsupport::LogCapture;
using UpgradeE2E = UpgradeFixture;

const std::string kProgram = "#!/bin/sh\necho new agent\n";

// Md5sum works on a file, so the content goes through one in `dir`. The result is dereferenced
// unchecked, so the write has to succeed.
std::string md5Of(const std::string& content, const testsupport::TempDir& dir) {
  return *tools::Md5sum(dir.Write("md5-input", content));
}

// The callback parameters of a failed upgrade to `target`: status is the string "0", and the
// current version stays 1.5.0 because nothing was replaced.
nlohmann::json failure(const std::string& target, const std::string& message) {
  return {{"status", "0"},          {"oldVersion", "1.5.0"}, {"newVersion", target},
          {"currVersion", "1.5.0"}, {"message", message},    {"type", "OZMO_AGENT"}};
}

TEST_F(UpgradeE2E, CommandDownloadsChecksRecordsAndRunsTheScript) {
  const std::string version = "2.0 beta";  // A blank inside: still one word for the script.
  PutObject(version, "veyraozmoctl.sh", RecordingScript("upgraded"));
  PutObject(version, "veyrakelvo", kProgram);
  StartAgent(Quick());

  const auto reply = Command({{"version", version}, {"md5", md5Of(kProgram, scratch_)}});
  EXPECT_EQ(
      reply["Result"],
      (nlohmann::json{
          {"currVersion", "1.5.0"}, {"status", "2"}, {"message", "start upgrade"}, {"type", "OZMO_AGENT"}}));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(args_file()); }));
  EXPECT_EQ(RecordedArgs(),
            (std::vector<std::string>{"upgrade", "-v", version, "-m", "upgrade", "-r", "region-1", "-n",
                                      "ns-1", "-e", "test", "-s", "", "-a", "normal"}));
  const std::string dir = agent_dir_.Join(version);
  EXPECT_EQ(readFile(dir + "/kelvo"), kProgram);
  EXPECT_EQ(readFile(dir + "/veyraozmoctl.sh"), RecordingScript("upgraded"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(agent_dir_.Join(kVersionFile)), "1.5.0," + version);
  EXPECT_TRUE(std::filesystem::exists(agent_dir_.Join(kLockFile)));
  EXPECT_EQ(status_.Get(), Status::kUpgrading) << "a successful script leaves the rest to the new agent";
  EXPECT_TRUE(Records(kCallbackHandlerName).empty());
}

TEST_F(UpgradeE2E, WrongDigestFailsAfterThreeAttemptsAndReports) {
  PutObject("2.0", "veyraozmoctl.sh", RecordingScript());
  PutObject("2.0", "veyrakelvo", kProgram);
  StartAgent(Quick());
  LogCapture logs;
  std::string upper = md5Of(kProgram, scratch_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  Command({{"version", "2.0"}, {"md5", upper}});
  EXPECT_EQ(Callback(1), failure("2.0", "download or check kelvo deploy file failed, md5 not equal, 2.0"));
  EXPECT_EQ(logs.Count("/agent/test/2.0/veyrakelvo"), 3u);
  EXPECT_TRUE(logs.Has("download or check kelvo deploy file failed, md5 not equal, 2.0"));
  EXPECT_FALSE(std::filesystem::exists(args_file()));
  EXPECT_EQ(status_.Get(), Status::kIdle);
  // Idle again: the next command is taken.
  EXPECT_EQ(Command({{"version", "2.0"}, {"md5", "short"}})["Result"]["message"], "start upgrade");
}

TEST_F(UpgradeE2E, MissingScriptFailsAfterThreeAttempts) {
  StartAgent(Quick());
  LogCapture logs;
  Command({{"version", "2.0"}, {"md5", md5Of(kProgram, scratch_)}});
  EXPECT_EQ(Callback(1), failure("2.0", "download ctl file failed, response code: 404, 2.0"));
  EXPECT_EQ(logs.Count("/agent/test/2.0/veyraozmoctl.sh"), 3u);
  // The script is fetched before the program, so when all three attempts at it fail the program is
  // never requested.
  EXPECT_EQ(logs.Count("/agent/test/2.0/veyrakelvo"), 0u);
}

TEST_F(UpgradeE2E, APendingUpgradeMakesTheHandOverFail) {
  PutObject("2.0", "veyraozmoctl.sh", RecordingScript());
  PutObject("2.0", "veyrakelvo", kProgram);
  Upgrade& u = StartAgent(Quick());
  // One open section keeps the 9.9 upgrade pending. The downloads of 2.0 still succeed, and only
  // the final hand-over to startUpgradeTask is refused.
  u.SetUnsafePoint("collect");
  ASSERT_TRUE(u.startUpgradeTask("9.9", "/nowhere.sh", [](const std::string&, const std::string&) {}));
  Command({{"version", "2.0"}, {"md5", md5Of(kProgram, scratch_)}});
  EXPECT_EQ(Callback(1),
            failure("2.0", "start upgrade task failed, upgrade task exists, version is 2.0:, 2.0"));
}

TEST_F(UpgradeE2E, AFailedProgramDownloadIsRetried) {
  // A store whose first answer for the program file is a 500.
  std::atomic<int> program_gets{0};
  httplib::Server flaky;
  flaky.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/veyraozmoctl.sh")) return res.set_content(RecordingScript(), "text/plain");
    if (program_gets++ == 0) {
      res.status = 500;
      return;
    }
    res.set_content(kProgram, "application/octet-stream");
  });
  const int port = flaky.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { flaky.listen_after_bind(); });
  ASSERT_TRUE(Eventually([&] { return flaky.is_running(); }));
  channel::veyra::Options plain;
  plain.endpoint = "http://localhost:" + std::to_string(port);
  ASSERT_TRUE(veyra_.Configure(plain));
  StartAgent(Quick());

  Command({{"version", "2.0"}, {"md5", md5Of(kProgram, scratch_)}});
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(args_file()); }));
  EXPECT_EQ(program_gets.load(), 2);
  EXPECT_TRUE(Records(kCallbackHandlerName).empty());
  upgrade_.reset();
  flaky.stop();
}

}  // namespace
}  // namespace ozmo::upgrade
