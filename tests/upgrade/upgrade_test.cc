#include "upgrade/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "upgrade_fixture.h"

namespace ozmo::upgrade {
namespace {

using testsupport::LogCapture;

// Records every run of the update action and whether NeedWait said so during it.
struct Runs {
  // The returned action keeps references to this object and to `point`. Both must outlive it,
  // since a pending action runs only in a later DeleteUnsafePoint.
  UpdateAction action(UnsafePoint& point) {
    return [this, &point](const std::string& version, const std::string& script) {
      versions.push_back(version + " " + script);
      threads.push_back(std::this_thread::get_id());
      // Holds the answer of the latest run only, as each run overwrites it.
      need_wait_inside = point.NeedWait();
    };
  }
  std::vector<std::string> versions;
  std::vector<std::thread::id> threads;
  bool need_wait_inside = false;
};

TEST(UnsafePoint, AtASafePointTheUpgradeRunsAtOnceInTheCallingThread) {
  LogCapture logs;
  UnsafePoint point;
  Runs runs;
  ASSERT_TRUE(point.startUpgradeTask("2.0", "/s.sh", runs.action(point)));
  EXPECT_EQ(runs.versions, std::vector<std::string>{"2.0 /s.sh"});
  // The same thread id shows that the action ran inside the call, which is why the results are
  // read without waiting or locking.
  EXPECT_EQ(runs.threads.at(0), std::this_thread::get_id());
  // No section is open here, so it is the running upgrade itself that makes NeedWait true.
  EXPECT_TRUE(runs.need_wait_inside);
  EXPECT_FALSE(point.NeedWait());
  EXPECT_TRUE(logs.Has("[upgrade] starting upgrade"));
  // Nothing pending afterwards: the next upgrade is taken.
  EXPECT_TRUE(point.startUpgradeTask("2.1", "/s.sh", runs.action(point)));
  EXPECT_EQ(runs.versions.size(), 2u);
}

TEST(UnsafePoint, PendingUpgradeWaitsForTheLastSectionAndRefusesASecond) {
  LogCapture logs;
  UnsafePoint point;
  Runs runs;
  // Registering only makes the name known with a count of 0. It does not hold an upgrade back.
  point.RegisterUnsafePoint("logstash");
  EXPECT_EQ(point.Count("logstash"), 0);
  point.SetUnsafePoint("logstash");
  EXPECT_TRUE(logs.Has("[unsafePoint] set, 1"));
  // Success means the task was accepted, not that it ran.
  ASSERT_TRUE(point.startUpgradeTask("2.0", "/s.sh", runs.action(point)));
  EXPECT_TRUE(logs.Has("[upgrade] not at safe point, 1"));
  EXPECT_TRUE(runs.versions.empty());

  // There is room for one pending task. The second is refused and the first kept, as the single
  // run of 2.0 below shows.
  auto second = point.startUpgradeTask("3.0", "/t.sh", runs.action(point));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "upgrade task exists, version is 3.0:");

  // Takes the total from 1 to 0, so the pending action runs before this call returns.
  point.DeleteUnsafePoint("logstash");
  EXPECT_TRUE(logs.Has("[unsafePoint] delete, 0"));
  EXPECT_EQ(runs.versions, std::vector<std::string>{"2.0 /s.sh"});
  EXPECT_TRUE(runs.need_wait_inside);
}

// The total may go negative while the count of the name stays 0. Here it goes from -1 over 0 to 1
// with the two sets of "a", then to 2 and back to 1 with "b", and reaches 0 with the last delete,
// which starts the upgrade.
TEST(UnsafePoint, DeletingANameNeverSetGoesBelowZeroAndOnlyExactlyZeroRuns) {
  UnsafePoint point;
  Runs runs;
  point.DeleteUnsafePoint("ghost");
  EXPECT_EQ(point.Total(), -1);
  EXPECT_EQ(point.Count("ghost"), 0);
  point.SetUnsafePoint("a");
  point.SetUnsafePoint("a");
  ASSERT_EQ(point.Total(), 1);
  ASSERT_TRUE(point.startUpgradeTask("2.0", "/s.sh", runs.action(point)));
  EXPECT_TRUE(runs.versions.empty());
  point.SetUnsafePoint("b");  // 2: still waiting.
  point.DeleteUnsafePoint("b");
  EXPECT_TRUE(runs.versions.empty());
  point.DeleteUnsafePoint("a");
  EXPECT_EQ(point.Total(), 0);
  EXPECT_EQ(runs.versions.size(), 1u);
}

using VersionFile = UpgradeFixture;

TEST_F(VersionFile, RecordThenReadAndEveryOtherContent) {
  Upgrade& u = StartAgent();
  // The new version contains a comma itself. Reading splits at the first comma only, so "2.0
  // beta,rc" comes back whole.
  ASSERT_TRUE(u.recordVersionFile("1.5.0", "2.0 beta,rc"));
  const std::string path = agent_dir_.Join(kVersionFile);
  EXPECT_EQ(readFile(path), "1.5.0,2.0 beta,rc");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::exists(agent_dir_.Join(kLockFile)));
  EXPECT_EQ(u.readVersionFile(), std::make_pair(std::string("1.5.0"), std::string("2.0 beta,rc")));

  const std::string running(meta::kVersion);
  struct Case {
    const char* content;  // Null: no file.
    std::string old_version, new_version;
  };
  // Both parts are taken as they stand, with blanks and newline. Without a comma, or without a
  // file, the running version stands for both, whereas a lone comma gives two empty versions.
  const Case cases[] = {
      {"1.4.0,1.5.0", "1.4.0", "1.5.0"},
      {" 1.4.0 , 1.5.0\n", " 1.4.0 ", " 1.5.0\n"},
      {"1.4.0", running, running},
      {"", running, running},
      {",", "", ""},
      {nullptr, running, running},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so the null case really has no file. Removing a missing
    // file is not an error.
    std::filesystem::remove(path);
    if (c.content) agent_dir_.Write(kVersionFile, c.content);
    EXPECT_EQ(u.readVersionFile(), std::make_pair(c.old_version, c.new_version))
        << (c.content ? c.content : "none");
  }
}

using UpdateAgent = UpgradeFixture;

TEST_F(UpdateAgent, ScriptGetsTheArgumentWordsAndTheStatusStaysUpgrading) {
  Upgrade& u = StartAgent([](meta::Meta& m) {
    m.Namespace = "ns 1";
    m.Scope = "private";
    m.AgentMode = "host";
  });
  const std::string script = scratch_.Write("ctl.sh", RecordingScript(), 0755);
  status_.Locked([](Status& s) { s = Status::kUpgrading; });
  u.updateAgent("2.0 $(beta)", script);
  EXPECT_EQ(RecordedArgs(),
            (std::vector<std::string>{"upgrade", "-v", "2.0 $(beta)", "-m", "upgrade", "-r", "region-1", "-n",
                                      "ns 1", "-e", "test", "-s", "private", "-a", "host"}));
  EXPECT_EQ(readFile(agent_dir_.Join(kVersionFile)), "1.5.0,2.0 $(beta)");
  EXPECT_EQ(status_.Get(), Status::kUpgrading);
}

TEST_F(UpdateAgent, FailingScriptIsLoggedWithItsOutputAndResetsTheStatus) {
  LogCapture logs;
  Upgrade& u = StartAgent();
  const std::string script = scratch_.Write("ctl.sh", RecordingScript("no space left", 3), 0755);
  status_.Locked([](Status& s) { s = Status::kUpgrading; });
  u.updateAgent("2.0", script);
  EXPECT_TRUE(logs.Has("invoke upgrade script failed, " + script + ", no space left exit status 3"));
  EXPECT_EQ(status_.Get(), Status::kIdle);
}

// A directory in the version file's place (an upgrade to the version ".upgrade" made one) failed every
// later upgrade with a log line only; the server now hears why.
TEST_F(UpdateAgent, UnwritableVersionFileStopsBeforeTheScriptAndIsReported) {
  LogCapture logs;
  Upgrade& u = StartAgent();
  const std::string version_file = agent_dir_.Join(kVersionFile);
  std::filesystem::create_directory(version_file);
  const std::string script = scratch_.Write("ctl.sh", RecordingScript(), 0755);
  status_.Locked([](Status& s) { s = Status::kUpgrading; });
  u.updateAgent("2.0", script);
  const std::string message =
      "upgrade kelvo failed, record .upgrade file failed, open " + version_file + ": Is a directory";
  EXPECT_TRUE(logs.Has(message));
  EXPECT_FALSE(std::filesystem::exists(args_file()));
  EXPECT_EQ(status_.Get(), Status::kIdle);
  EXPECT_EQ(Callback(1), (nlohmann::json{{"status", "0"},
                                         {"oldVersion", "1.5.0"},
                                         {"newVersion", "2.0"},
                                         {"currVersion", "1.5.0"},
                                         {"message", message},
                                         {"type", "OZMO_AGENT"}}));
}

using StartReport = UpgradeFixture;

TEST_F(StartReport, AfterAnUpgradeReportsStatusOneWithTheRecordedVersions) {
  agent_dir_.Write(kVersionFile, "1.4.0,1.5.0");
  // The startup mode "upgrade" is what turns the reported status into "1". The version file has to
  // be there before Start reads it.
  StartAgent([](meta::Meta& m) { m.StartupMode = "upgrade"; }).Start();
  const auto params = Callback(1);
  EXPECT_EQ(params, (nlohmann::json{{"status", "1"},
                                    {"oldVersion", "1.4.0"},
                                    {"newVersion", "1.5.0"},
                                    {"currVersion", "1.5.0"},
                                    {"message", "kelvo start report"},
                                    {"type", "OZMO_AGENT"}}));
}

TEST_F(StartReport, PlainStartWithoutAFileReportsTheRunningVersionTwice) {
  StartAgent().Start();
  const auto params = Callback(1);
  // The empty default makes a missing key fail the comparison instead of throwing.
  EXPECT_EQ(params.value("status", ""), "0");
  EXPECT_EQ(params.value("oldVersion", ""), "1.5.0");
  EXPECT_EQ(params.value("newVersion", ""), "1.5.0");
}

TEST_F(StartReport, UnreachableServerIsLoggedAndDropped) {
  Upgrade& u = StartAgent();
  StopServer();
  LogCapture logs;
  u.callback(Status::kIdle, "1.5.0", "1.5.0", "1.5.0", "kelvo start report", "OZMO_AGENT");
  EXPECT_TRUE(logs.Has("invoke upgrade callback err, "));
}

}  // namespace
}  // namespace ozmo::upgrade
