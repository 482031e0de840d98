#include "logstash/watcher_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_invoker.h"
#include "logstash/reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ozmo::logstash {
namespace {

using testing::FakeInvoker;

void append(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

void setMtime(const std::string& path, int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : manager_(2, invoker_, info_) { info_.SetCid("cid-1"); }

  std::shared_ptr<FileMonitor> registerFile(const std::string& name) {
    auto m = manager_.Register(0, dir_.Join(name), "ozmo", "sarLog", "cid-1");
    EXPECT_TRUE(m.has_value()) << m.ErrorText();
    return m ? *m : nullptr;
  }
  std::shared_ptr<FileMonitor> head(const std::string& name) { return manager_.Head(dir_.Join(name)); }

  testsupport::TempDir dir_;
  meta::Meta info_;
  FakeInvoker invoker_;
  FileWatcherManager manager_;
};

TEST_F(ManagerTest, RegisterErrors) {
  dir_.Write("f", "");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"relative", "register file monitor failed, illegal file name: relative"},
      {dir_.path() + "/", "register file monitor failed, illegal file name: " + dir_.path() + "/"},
      {dir_.Join("missing"),
       "register file monitor failed, " + dir_.Join("missing") + " file dose not exists"},
  };
  for (const auto& c : cases) {
    auto r = manager_.Register(0, c.path, "ozmo", "sarLog", "cid-1");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(manager_.Watchers().empty());

  auto m = registerFile("f");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state(), MonitorState::kNew);
  EXPECT_EQ(m->kind(), MonitorKind::kRegistered);
  EXPECT_EQ(m->lastFileSize(), 0);
  EXPECT_EQ(m->parentDir(), dir_.path());
  // A second registration replaces the head without closing the first.
  auto again = registerFile("f");
  EXPECT_EQ(head("f"), again);
  EXPECT_NE(m->state(), MonitorState::kClosed);
}

// After the first read, a pass over files that did not change opens none of them and sends nothing.
TEST_F(ManagerTest, UnchangedFilesAreNotOpened) {
  for (int i = 0; i < 50; ++i) {
    dir_.Write("f" + std::to_string(i), "line\n");
    registerFile("f" + std::to_string(i));
  }
  manager_.check();
  ASSERT_EQ(invoker_.Calls(), 50);
  uint64_t opens = internal::ReaderOpenCount();
  manager_.check();
  EXPECT_EQ(internal::ReaderOpenCount(), opens);
  EXPECT_EQ(invoker_.Calls(), 50);
}

TEST_F(ManagerTest, SizeAndTimeDecideWhetherToRead) {
  auto path = dir_.Write("f", "aaaa\n");
  setMtime(path, 1000);
  auto m = registerFile("f");
  manager_.check();
  EXPECT_EQ(m->lastModified(), 1000);
  EXPECT_EQ(m->lastFileSize(), 5);

  // Same size, newer time: not read, and the time is not taken over.
  setMtime(path, 2000);
  manager_.check();
  EXPECT_EQ(m->lastModified(), 1000);
  EXPECT_EQ(invoker_.Calls(), 1);
}

// A file cut in place is read again from 0 with one info line, whether a pass saw it shorter than its
// offset or it was written past the old offset before the next pass: never a fragment from the middle of
// a line.
TEST_F(ManagerTest, FileCutInPlaceIsReadAgainFromItsStart) {
  struct Case {
    const char* name;
    std::vector<std::string> after_cut;  // Written after the cut, a pass after each.
    std::vector<std::string> want;       // Shipped after the cut.
    size_t info_lines;
  } cases[] = {
      {"seen shorter", {"b\n", "cccc\n"}, {"b", "cccc"}, 1},
      {"seen empty", {"", "a long line written after the cut\n"}, {"a long line written after the cut"}, 1},
      {"regrown past the offset", {"b\ncccc\n"}, {"b", "cccc"}, 1},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    FakeInvoker invoker;
    FileWatcherManager manager(2, invoker, info_);
    const std::string path = dir.Write("f", "aaa\n");
    ASSERT_TRUE(manager.Register(0, path, "ozmo", "sarLog", "cid-1").has_value());
    manager.check();
    ASSERT_EQ(invoker.Lines(), std::vector<std::string>{"aaa"});
    { std::ofstream(path, std::ios::trunc); }
    testsupport::LogCapture logs;
    for (const auto& text : c.after_cut) {
      append(path, text);
      manager.check();
    }
    auto lines = invoker.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.want) << c.name;
    EXPECT_EQ(logs.Count("read again from 0"), c.info_lines) << c.name << "\n" << logs.Text();
  }
}

// The rotation of a data file to ".1", pass by pass: the rest of the old file first, then the new one.
TEST_F(ManagerTest, RotationDrainsTheBackupBeforeTheNewFile) {
  auto path = dir_.Write("default-sar", "a1\n");
  auto m = registerFile("default-sar");
  manager_.check();
  append(path, "a2\n");
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  dir_.Write("default-sar", "b1b1\n");

  testsupport::LogCapture logs;
  manager_.check();  // Rebuild: m follows the old file to its new name, a new monitor for the new file.
  EXPECT_TRUE(logs.Has("Rebuild " + path + " file logstash, update to default-sar.1")) << logs.Text();
  EXPECT_EQ(head("default-sar"), m);
  EXPECT_EQ(m->kind(), MonitorKind::kBackup);
  ASSERT_TRUE(m->next());
  EXPECT_EQ(m->next()->kind(), MonitorKind::kCurrent);
  EXPECT_EQ(m->next()->state(), MonitorState::kNew);

  manager_.check();  // The rest of the old file.
  EXPECT_EQ(invoker_.Lines(), (std::vector<std::string>{"a1", "a2"}));
  manager_.check();  // Unchanged: the backup is closed and the new file's monitor takes over.
  EXPECT_TRUE(logs.Has("Close default-sar.1 backup file monitor, update to default-sar"));
  EXPECT_EQ(m->state(), MonitorState::kClosed);
  EXPECT_EQ(head("default-sar"), m->next());
  manager_.check();
  EXPECT_EQ(invoker_.Lines(), (std::vector<std::string>{"a1", "a2", "b1b1"}));
}

// What the data-file writer asks before a roll: does the ".1" copy still hold lines to send? Yes while
// the head reads it (across a failed report too) and until the pass has closed the drained backup; no
// for a copy the chain had read to its end before it was moved, and for paths or copies it does not follow.
TEST_F(ManagerTest, RolledCopyPendingFollowsTheDrainOfTheBackup) {
  auto path = dir_.Write("default-sar", "a1\n");
  const std::string rolled = path + ".1";
  registerFile("default-sar");
  EXPECT_FALSE(manager_.RolledCopyPending(path, rolled));  // No rolled copy.
  manager_.check();
  // Read to its end before the move: nothing pending.
  ASSERT_EQ(std::rename(path.c_str(), rolled.c_str()), 0);
  EXPECT_FALSE(manager_.RolledCopyPending(path, rolled));
  ASSERT_EQ(std::rename(rolled.c_str(), path.c_str()), 0);

  append(path, "a2\n");
  ASSERT_EQ(std::rename(path.c_str(), rolled.c_str()), 0);
  dir_.Write("default-sar", "b1b1\n");
  EXPECT_TRUE(manager_.RolledCopyPending(path, rolled));  // The head has not seen the roll yet.
  EXPECT_FALSE(manager_.RolledCopyPending(dir_.Join("other"), rolled));
  manager_.check();  // The rebuild: the head follows the backup.
  ASSERT_EQ(head("default-sar")->kind(), MonitorKind::kBackup);
  EXPECT_TRUE(manager_.RolledCopyPending(path, rolled));
  invoker_.Queue({FakeInvoker::Answer::kNoAnswer, FakeInvoker::Answer::kNoAnswer});
  manager_.check();  // The server does not answer: the offset stays.
  EXPECT_TRUE(manager_.RolledCopyPending(path, rolled));
  EXPECT_EQ(manager_.UnshippedBytes(path, rolled), 3) << "a2 and its line feed";
  manager_.check();
  manager_.check();
  ASSERT_EQ(invoker_.Lines(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(manager_.RolledCopyPending(path, rolled));  // Drained, not yet closed.
  EXPECT_EQ(manager_.UnshippedBytes(path, rolled), 0);
  manager_.check();
  ASSERT_NE(head("default-sar")->kind(), MonitorKind::kBackup);
  EXPECT_FALSE(manager_.RolledCopyPending(path, rolled));
  // A copy the chain does not follow (put there by someone else) holds nothing of it.
  ASSERT_EQ(std::remove(rolled.c_str()), 0);
  dir_.Write("default-sar.1", "stranger\n");
  EXPECT_FALSE(manager_.RolledCopyPending(path, rolled));
}

// Two rolls before a check pass (the service stopped, or writes outpacing the passes): the copy the second
// roll made was never seen by the chain, so it is pending whole until a pass has read it.
TEST_F(ManagerTest, RolledCopyPendingForACopyRotatedInUnseen) {
  auto path = dir_.Write("default-sar", "a1\n");
  const std::string rolled = path + ".1";
  registerFile("default-sar");
  manager_.check();
  // Held by a second name, so that no later file reuses its inode.
  ASSERT_EQ(::link(path.c_str(), dir_.Join("kept").c_str()), 0);
  ASSERT_EQ(std::rename(path.c_str(), rolled.c_str()), 0);
  dir_.Write("default-sar", "b01\n");
  EXPECT_FALSE(manager_.RolledCopyPending(path, rolled)) << "the copy is the chain's file, read to its end";
  ASSERT_EQ(std::rename(path.c_str(), rolled.c_str()), 0);
  dir_.Write("default-sar", "c001\n");
  EXPECT_TRUE(manager_.RolledCopyPending(path, rolled));
  EXPECT_EQ(manager_.UnshippedBytes(path, rolled), 4);
  for (int i = 0; i < 4; ++i) manager_.check();
  EXPECT_EQ(invoker_.Lines(), (std::vector<std::string>{"a1", "b01", "c001"}));
  EXPECT_FALSE(manager_.RolledCopyPending(path, rolled));
}

// The writer asks from its collector's task while the push task rebuilds and drains chains.
TEST_F(ManagerTest, RolledCopyPendingBesideCheckPasses) {
  auto path = dir_.Write("default-sar", "0\n");
  const std::string rolled = path + ".1";
  registerFile("default-sar");
  std::atomic<bool> done{false};
  std::thread asker([&] {
    while (!done.load()) (void)manager_.RolledCopyPending(path, rolled);
  });
  for (int i = 1; i <= 100; ++i) {
    if (i % 5 == 0) std::rename(path.c_str(), rolled.c_str());
    append(path, std::to_string(i) + "\n");
    manager_.check();
  }
  done = true;
  asker.join();
  for (int i = 0; i < 5; ++i) manager_.check();
  EXPECT_FALSE(manager_.RolledCopyPending(path, rolled));
}

// Two rolls before the backup was drained: the first file is gone with its unread end, the second is read
// from the backup name and the newest from the registered name, each once.
TEST_F(ManagerTest, SecondRollBeforeTheBackupWasDrained) {
  auto path = dir_.Write("default-process", "a1\n");
  registerFile("default-process");
  manager_.check();
  append(path, "a2\n");
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  dir_.Write("default-process", "b01\n");
  manager_.check();  // The rebuild: the head follows the backup.
  ASSERT_EQ(head("default-process")->fileInfo()->name, "default-process.1");
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);  // Replaces the undrained backup.
  dir_.Write("default-process", "c001\n");
  for (int i = 0; i < 5; ++i) manager_.check();
  EXPECT_EQ(invoker_.Lines(), (std::vector<std::string>{"a1", "b01", "c001"}));
  append(path, "c2\n");
  manager_.check();
  EXPECT_EQ(invoker_.Lines(), (std::vector<std::string>{"a1", "b01", "c001", "c2"}));
}

// Deleted and created again with no backup of the chain: the chain closes, the new file goes from 0.
TEST_F(ManagerTest, ReplacedFileWithoutBackupIsReadFromTheStart) {
  auto path = dir_.Write("app.log", "old\n");
  auto m = registerFile("app.log");
  manager_.check();
  // Replaced by a rename, so the new file cannot reuse the old inode.
  auto fresh_path = dir_.Write("app.log.new", "newer\n");
  ASSERT_EQ(std::rename(fresh_path.c_str(), path.c_str()), 0);
  manager_.check();
  EXPECT_EQ(m->state(), MonitorState::kClosed);
  auto fresh = head("app.log");
  ASSERT_NE(fresh, m);
  EXPECT_EQ(fresh->kind(), MonitorKind::kCurrent);
  manager_.check();
  EXPECT_EQ(invoker_.Lines(), (std::vector<std::string>{"old", "newer"}));
}

// A backup head with nothing after it keeps saying so until its file changes identity.
TEST_F(ManagerTest, BackupHeadWithoutNextLogsEveryPass) {
  auto path = dir_.Write("x.log.1", "a\n");
  auto st = *StatFile(path);
  auto m = *NewFileMonitor(&st, dir_.path(), 0,
                           std::make_unique<FileWatcher>(invoker_, info_, "ozmo", "sarLog", "cid-1"));
  m->setKind(MonitorKind::kBackup);
  m->setState(MonitorState::kWatching);
  m->setLastRead(st.mtime, st.size);
  testsupport::LogCapture logs;
  manager_.checkAndHandle(path, m);
  m->setState(MonitorState::kWatching);  // closeWatch ran; only the repeated message matters here.
  manager_.checkAndHandle(path, m);
  EXPECT_EQ(logs.Count("Logstash pull " + path + " error, cannot find next monitor"), 2u);
}

TEST(BackupCandidatesTest, NamesAndOrder) {
  testsupport::TempDir dir;
  for (const char* name :
       {"default-sar", "default-sar.1", "default-sar-old.3", "default-sar.x", "default-sar.1.gz",
        "default-sar.+2", "default-sar.-4", "default-sar.", "other.1", "default-sar.99999999999999999999"}) {
    dir.Write(name, "");
  }
  ::mkdir(dir.Join("default-sar.7").c_str(), 0755);  // Not a file.
  auto names = [](const std::vector<FileInfo>& files) {
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(f.name);
    return out;
  };
  auto candidates = FileWatcherManager::getCommonBackupFiles("default-sar", dir.path());
  EXPECT_EQ(names(candidates), (std::vector<std::string>{"default-sar-old.3", "default-sar.+2",
                                                         "default-sar.-4", "default-sar.1"}));

  // Newest first; equal whole seconds keep their name order.
  setMtime(dir.Join("default-sar-old.3"), 100);
  setMtime(dir.Join("default-sar.+2"), 300);
  setMtime(dir.Join("default-sar.-4"), 200);
  setMtime(dir.Join("default-sar.1"), 200);
  candidates = FileWatcherManager::getCommonBackupFiles("default-sar", dir.path());
  FileWatcherManager::getOrderFilesByLastModified(candidates);
  EXPECT_EQ(names(candidates), (std::vector<std::string>{"default-sar.+2", "default-sar.-4", "default-sar.1",
                                                         "default-sar-old.3"}));
}

// A path that vanishes, turns into a directory, then into a link: no crash, no loop, nothing read twice,
// nothing read through the link.
TEST_F(ManagerTest, PathThatVanishesThenBecomesADirectoryThenALink) {
  // Made first, so it cannot reuse the inode of the file that goes.
  auto target = dir_.Write("target", "linked\n");
  auto path = dir_.Write("f", "a\n");
  registerFile("f");
  manager_.check();
  ASSERT_EQ(std::remove(path.c_str()), 0);
  manager_.check();
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  manager_.check();
  manager_.check();
  EXPECT_EQ(invoker_.Lines(), std::vector<std::string>{"a"});
  // Then a link to another file, which may be one this user cannot read: it is not followed.
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  manager_.check();
  manager_.check();
  EXPECT_EQ(invoker_.Lines(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace ozmo::logstash
