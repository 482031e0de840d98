#include "logstash/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "fake_invoker.h"
#include "logstash/logstash.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/base64.h"

namespace ozmo::logstash {
namespace {

using testing::FakeInvoker;
using testsupport::readFile;
using Answer = FakeInvoker::Answer;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void append(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

TEST(RecordFilterTest, DoFilter) {
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {{"", false},       {"default-sar", true},    {"app.log", true},
               {".hidden", true}, {"default-sar.1", false}, {"video.mp4", false},
               {"a.b.c", true},   {"a.1.log", true}};
  for (const auto& c : cases) EXPECT_EQ(doFilter(c.name), c.accepted) << c.name;
}

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() { info_.SetCid("cid-1"); }

  std::unique_ptr<Logstash> newService() {
    Options options;
    options.info = &info_;
    options.index_path = dir_.Join(".log_index");
    options.data_dir = dir_.path();
    return std::make_unique<Logstash>(DefaultConfig(), invoker_, options);
  }
  std::shared_ptr<FileMonitor> reg(Logstash& s, const std::string& path,
                                   const std::string& handler = "sarLog") {
    auto m = s.Register(0, path, "ozmo", handler, "cid-1");
    EXPECT_TRUE(m.has_value()) << m.ErrorText();
    return m ? *m : nullptr;
  }
  Index readIndex() {
    auto text = readFile(dir_.Join(".log_index"));
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line feed, at the end";
    auto json = tools::Base64Decode(text);
    EXPECT_TRUE(json.has_value());
    auto index = DecodeIndex(json ? *json : "");
    EXPECT_TRUE(index.has_value());
    return index ? *index : Index{};
  }
  void writeIndex(const Index& index) {
    std::ofstream(dir_.Join(".log_index"), std::ios::trunc)
        << tools::Base64Encode(EncodeIndex(index)) << "\n";
  }

  testsupport::TempDir dir_;
  meta::Meta info_;
  FakeInvoker invoker_;
};

TEST_F(RecorderTest, RecordWritesTheHeadsWithTheirCommittedPositions) {
  auto s = newService();
  auto path = dir_.Write("default-sar", "a\nb\npartial");
  auto m = reg(*s, path);
  s->watcherManager().check();
  s->offsetRecorder().record();

  Index index = readIndex();
  EXPECT_LE(now() - index.Timestamp, 5);
  ASSERT_EQ(index.Records.size(), 1u);
  const Record& r = index.Records[0];
  EXPECT_EQ(r.FileFullPath, path);
  EXPECT_EQ(r.ServerName, "ozmo");
  EXPECT_EQ(r.HandlerName, "sarLog");
  EXPECT_EQ(r.Did, "cid-1");
  EXPECT_EQ(r.Offset, 4);
  EXPECT_EQ(r.LastFileSize, 11);
  EXPECT_EQ(r.Inode.Inode, StatFile(path)->ino);

  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join(".log_index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "others cannot rewrite where the agent resumes";
  EXPECT_FALSE(std::ifstream(dir_.Join(".log_index.tmp")).good());
}

// While a pass runs, its read position is ahead of what the server acknowledged: the index takes the latter.
TEST_F(RecorderTest, MidPassRecordHoldsTheCommittedOffset) {
  auto s = newService();
  std::string content;
  for (int i = 0; i < 300; ++i) content += std::string(999, 'x') + "\n";
  auto path = dir_.Write("default-sar", content);
  reg(*s, path);
  std::vector<int64_t> recorded;
  invoker_.OnInvoke([&] {
    s->offsetRecorder().record();
    recorded.push_back(readIndex().Records.at(0).Offset);
  });
  s->watcherManager().check();
  EXPECT_EQ(recorded, (std::vector<int64_t>{0, 206000}));
}

// A head draining a rotated backup is recorded under its registered path with the backup's inode and
// position, beside the other files. Half the files are draining, so a walk that stopped or skipped at the
// first would miss some in any map order.
TEST_F(RecorderTest, DrainingHeadIsRecordedWithItsBackup) {
  auto s = newService();
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    paths.push_back(dir_.Write("f" + std::to_string(i), "a\n"));
    reg(*s, paths.back());
  }
  s->watcherManager().check();
  std::set<std::string> steady;
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 1) {
      steady.insert(paths[i]);
      continue;
    }
    append(paths[i], "b\n");
    ASSERT_EQ(std::rename(paths[i].c_str(), (paths[i] + ".1").c_str()), 0);
    dir_.Write("f" + std::to_string(i), "newer\n");
  }
  s->watcherManager().check();
  ASSERT_EQ(s->watcherManager().Head(paths[0])->fileInfo()->name, "f0.1");

  s->offsetRecorder().record();
  std::map<std::string, Record> recorded;
  for (auto& r : readIndex().Records) recorded[r.FileFullPath] = r;
  ASSERT_EQ(recorded.size(), paths.size());
  for (const auto& path : paths) {
    const bool draining = steady.count(path) == 0;
    EXPECT_EQ(recorded[path].Inode.Inode, StatFile(draining ? path + ".1" : path)->ino) << path;
    EXPECT_EQ(recorded[path].Offset, 2) << path;
  }
}

// An agent that ends while a rotated backup is being drained goes on with the rest of the backup and
// then the new file, each line once.
TEST_F(RecorderTest, RestartWhileDrainingABackupLosesNothing) {
  testsupport::TempDir dir;
  Options options;
  options.info = &info_;
  options.index_path = dir.Join(".log_index");
  options.data_dir = dir.path();
  auto path = dir.Write("default-process", "a1\n");
  {
    FakeInvoker invoker;
    Logstash s(DefaultConfig(), invoker, options);
    ASSERT_TRUE(s.Register(0, path, "ozmo", "processLog", "cid-1").has_value());
    s.watcherManager().check();
    append(path, "a2\n");
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    dir.Write("default-process", "b01\n");  // Not the old size: the pass tells them apart at once.
    s.watcherManager().check();             // The rebuild: the head follows the backup, nothing read yet.
    ASSERT_EQ(s.watcherManager().Head(path)->fileInfo()->name, "default-process.1");
    s.offsetRecorder().record();
    ASSERT_EQ(invoker.Lines(), std::vector<std::string>{"a1"});
  }
  FakeInvoker invoker;
  Logstash s(DefaultConfig(), invoker, options);
  s.offsetRecorder().Recovery();
  append(path, "b2\n");
  for (int i = 0; i < 4; ++i) s.watcherManager().check();
  EXPECT_EQ(invoker.Lines(), (std::vector<std::string>{"a2", "b01", "b2"}));
}

// The server hands out a new cid on every handshake: the dids of the index are this host's earlier cids,
// unknown to the new process, and its files go on under the current cid where they stopped, the backup
// being drained first.
TEST_F(RecorderTest, RestartUnderANewCidGoesOnWhereItStopped) {
  testsupport::TempDir dir;
  Options options;
  options.index_path = dir.Join(".log_index");
  options.data_dir = dir.path();
  auto path = dir.Write("default-sar", "a1\n");
  {
    meta::Meta before;
    before.SetCid("cid-old");
    options.info = &before;
    FakeInvoker invoker;
    Logstash s(DefaultConfig(), invoker, options);
    ASSERT_TRUE(s.Register(0, path, "ozmo", "sarLog", "cid-old").has_value());
    s.watcherManager().check();
    append(path, "a2\n");
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    dir.Write("default-sar", "b01\n");
    s.watcherManager().check();
    s.offsetRecorder().record();
    ASSERT_EQ(invoker.Lines(), std::vector<std::string>{"a1"});
  }
  meta::Meta after;
  after.SetCid("cid-new");
  options.info = &after;
  FakeInvoker invoker;
  Logstash s(DefaultConfig(), invoker, options);
  s.offsetRecorder().Recovery();
  testsupport::LogCapture logs;
  for (int i = 0; i < 4; ++i) s.watcherManager().check();
  EXPECT_EQ(invoker.Lines(), (std::vector<std::string>{"a2", "b01"}));
  for (const auto& sent : invoker.Sent()) EXPECT_EQ(sent.request.Headers.at("did"), "cid-new");
  EXPECT_FALSE(logs.Has("does not resolve")) << logs.Text();
}

TEST_F(RecorderTest, BadIndexWarnsOnceAndAppliesNothing) {
  auto path = dir_.Write("app.log", "a\nb\n");
  const uint64_t ino = StatFile(path)->ino;
  auto record = [&](std::string offset) {
    return R"({"Timestamp":)" + std::to_string(now()) +
           R"(,"Records":[{"ServerName":"ozmo","HandlerName":"h",)" + R"("FileFullPath":")" + path +
           R"(","Inode":{"Inode":)" + std::to_string(ino) + R"(},"Offset":)" + offset +
           R"(,"Did":"cid-1"}]})";
  };
  struct Case {
    const char* name;
    std::string content;  // The file as it is.
    std::string warning;
  } cases[] = {
      {"empty", "", "Parse logstash index failed, unmarshal index err: "},
      {"not base64", "!!!!\n", "Parse logstash index failed, decode data err: "},
      {"not json", tools::Base64Encode("{nope") + "\n", "Parse logstash index failed, unmarshal index err: "},
      {"wrong shape", tools::Base64Encode(R"({"Timestamp":1,"Records":"x"})") + "\n",
       "Parse logstash index failed, unmarshal index err: "},
      {"negative offset", tools::Base64Encode(record("-1")) + "\n",
       "Parse logstash index failed, unmarshal index err: "},
      {"huge offset", tools::Base64Encode(record("99999999999999999999")) + "\n",
       "Parse logstash index failed, unmarshal index err: "},
      {"fraction", tools::Base64Encode(record("1.5")) + "\n",
       "Parse logstash index failed, unmarshal index err: "},
      {"larger than the bound", std::string(kIndexMaxBytes + 1, 'A'),
       "Parse logstash index failed, read file data err: the index is larger than 1048576 bytes"},
      {"expired",
       tools::Base64Encode(
           EncodeIndex(Index{now() - 7201, {{0, "ozmo", "h", path, {ino}, 2, 0, 0, "cid-1"}}})) +
           "\n",
       "Parse logstash index failed, register index err: the index record time has expired"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_.Join(".log_index"), std::ios::trunc | std::ios::binary) << c.content;
    auto s = newService();
    testsupport::LogCapture logs;
    s->offsetRecorder().Recovery();
    EXPECT_EQ(logs.Count("Parse logstash index"), 1u) << c.name << "\n" << logs.Text();
    EXPECT_TRUE(logs.Has(c.warning)) << c.name << "\n" << logs.Text();
    EXPECT_TRUE(s->watcherManager().Watchers().empty()) << c.name;
  }
}

// Records the index cannot be trusted with: an offset past the end of its file is read from 0 with a
// warning; a record of a path outside the data directory, of a link in it, or of any file when the data
// directory was refused is not registered, with a warning.
TEST_F(RecorderTest, HostileRecordsAreNotApplied) {
  testsupport::TempDir outside;
  const std::string secret = outside.Write("secret", "s1\n");
  const std::string data = dir_.Write("default-sar", "d1\nd2\n");
  const std::string link = dir_.Join("default-network");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  auto record = [&](const std::string& path, int64_t offset) {
    return Record{0, "ozmo", "sarLog", path, {StatFile(path)->ino}, offset, 0, 0, "cid-1"};
  };
  struct Case {
    const char* name;
    Record record;
    std::optional<std::string> data_dir;  // Unset: dir_.
    std::vector<std::string> want;
    std::string warning;
  } cases[] = {
      {"offset far beyond",
       record(data, 1000000000000),
       {},
       {"d1", "d2"},
       "Recovery " + data + " file offset 1000000000000 is beyond its 6 bytes, read from 0"},
      {"offset just beyond", record(data, 5006), {}, {"d1", "d2"}, "file offset 5006 is beyond its 6 bytes"},
      {"outside the directory", record(secret, 0), {}, {}, "Recovery " + secret + " file ignored, not in "},
      {"a link", record(link, 0), {}, {}, "Recovery " + link + " file ignored, not a regular file"},
      {"directory refused", record(data, 3), "", {}, "file ignored, the data directory is not used"},
  };
  for (const auto& c : cases) {
    writeIndex(Index{now(), {c.record}});
    Options options;
    options.info = &info_;
    options.index_path = dir_.Join(".log_index");
    options.data_dir = c.data_dir ? *c.data_dir : dir_.path();
    FakeInvoker invoker;
    Logstash s(DefaultConfig(), invoker, options);
    testsupport::LogCapture logs;
    s.offsetRecorder().Recovery();
    EXPECT_EQ(logs.Count("Recovery "), 1u) << c.name << "\n" << logs.Text();
    EXPECT_TRUE(logs.Has(c.warning)) << c.name << "\n" << logs.Text();
    for (int i = 0; i < 2; ++i) s.watcherManager().check();
    EXPECT_EQ(invoker.Lines(), c.want) << c.name;
  }
}

// Restart: an unchanged file is not read again; one that grew is read from the recorded offset. Records
// of vanished files are skipped, and a line of most of the index's bound is read whole.
TEST_F(RecorderTest, RecoveryResumesWhereTheIndexSays) {
  auto same = dir_.Write("same.log", "s1\n");
  auto grown = dir_.Write("grown.log", "g1\n");
  {
    auto s = newService();
    reg(*s, same);
    reg(*s, grown);
    s->watcherManager().check();
    s->offsetRecorder().record();
  }
  Index index = readIndex();
  std::vector<Record> records;
  for (int i = 0; i < 1500; ++i) {
    records.push_back({0,
                       "ozmo",
                       "sarLog",
                       dir_.Join("gone-" + std::to_string(i) + std::string(200, 'p')),
                       {1},
                       0,
                       0,
                       0,
                       "cid-1"});
  }
  records.insert(records.end(), index.Records.begin(), index.Records.end());
  writeIndex(Index{index.Timestamp, records});
  ASSERT_GT(readFile(dir_.Join(".log_index")).size(), kIndexMaxBytes / 2);
  ASSERT_LT(readFile(dir_.Join(".log_index")).size(), kIndexMaxBytes);
  append(grown, "g2\n");

  auto s = newService();
  const size_t sent_before = invoker_.Lines().size();
  testsupport::LogCapture logs;
  s->offsetRecorder().Recovery();
  EXPECT_TRUE(logs.Has("Parse logstash index successfully")) << logs.Text();
  EXPECT_TRUE(logs.Has("Recovery " + grown + " file handled of logstash, offset: 3"));
  EXPECT_EQ(s->watcherManager().Watchers().size(), 2u);
  s->watcherManager().check();
  auto lines = invoker_.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + sent_before, lines.end()),
            std::vector<std::string>{"g2"});
}

// The file at the path is not the recorded one: the recorded offset belongs to its rotated backup, which
// is drained from there before the new file is read from 0; without that backup the new file goes from 0.
TEST_F(RecorderTest, RecoveryAppliesTheOffsetOnlyToTheRecordedFile) {
  for (bool backup_kept : {true, false}) {
    testsupport::TempDir dir;
    Options options;
    options.info = &info_;
    options.index_path = dir.Join(".log_index");
    options.data_dir = dir.path();
    options.data_dir = dir.path();
    auto path = dir.Write("default-sar", "a1\n");
    {
      Logstash s(DefaultConfig(), invoker_, options);
      ASSERT_TRUE(s.Register(0, path, "ozmo", "sarLog", "cid-1").has_value());
      s.watcherManager().check();
      s.offsetRecorder().record();
    }
    append(path, "a2\n");
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    dir.Write("default-sar", "b1\n");
    if (!backup_kept) std::remove((path + ".1").c_str());  // After: the new file cannot reuse the inode.

    FakeInvoker invoker;
    Logstash s(DefaultConfig(), invoker, options);
    s.offsetRecorder().Recovery();
    for (int i = 0; i < 4; ++i) s.watcherManager().check();
    const std::vector<std::string> want =
        backup_kept ? std::vector<std::string>{"a2", "b1"} : std::vector<std::string>{"b1"};
    EXPECT_EQ(invoker.Lines(), want) << backup_kept;
  }
}

// A file a collector registered before recovery keeps its monitor, and the records after it still apply.
TEST_F(RecorderTest, AlreadyRegisteredRecordDoesNotEndRecovery) {
  auto early = dir_.Write("early.log", "e1\n");
  auto later = dir_.Write("later.log", "l1\n");
  const int64_t ts = now();
  writeIndex(
      Index{ts,
            {{0, "ozmo", "sarLog", early, {StatFile(early)->ino}, 3, 0, 3, "cid-1"},
             {0, "ozmo", "sarLog", later, {StatFile(later)->ino}, 3, StatFile(later)->mtime, 3, "cid-1"}}});
  auto s = newService();
  auto first = reg(*s, early);
  s->offsetRecorder().Recovery();
  EXPECT_EQ(s->watcherManager().Head(early), first);
  EXPECT_EQ(first->watcher().lastOffset(), 0);
  ASSERT_NE(s->watcherManager().Head(later), nullptr);
  EXPECT_EQ(s->watcherManager().Head(later)->watcher().lastOffset(), 3);
  s->watcherManager().check();
  EXPECT_EQ(invoker_.Lines(), std::vector<std::string>{"e1"});
}

// The recorded file was replaced by a second roll while the agent was down: the backup holds a later
// file, none of whose lines went; it is read from 0 before the newest file.
TEST_F(RecorderTest, RecoveryReadsTheLaterBackupWhenTheRecordedFileIsGone) {
  testsupport::TempDir dir;
  Options options;
  options.info = &info_;
  options.index_path = dir.Join(".log_index");
  options.data_dir = dir.path();
  auto path = dir.Write("default-process", "a1\n");
  {
    FakeInvoker invoker;
    Logstash s(DefaultConfig(), invoker, options);
    ASSERT_TRUE(s.Register(0, path, "ozmo", "processLog", "cid-1").has_value());
    s.watcherManager().check();
    s.offsetRecorder().record();
  }
  // Held by a second name, so that the newest file cannot reuse its inode.
  ASSERT_EQ(::link(path.c_str(), dir.Join("kept").c_str()), 0);
  for (const char* next : {"b01\n", "c001\n"}) {
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    dir.Write("default-process", next);
  }
  FakeInvoker invoker;
  Logstash s(DefaultConfig(), invoker, options);
  s.offsetRecorder().Recovery();
  for (int i = 0; i < 4; ++i) s.watcherManager().check();
  EXPECT_EQ(invoker.Lines(), (std::vector<std::string>{"b01", "c001"}));
}

// Killed between a roll and the creation of the next file: the recorded file is only the backup. Recovery
// makes the path again and drains the backup from its offset; skipped, the backup was never read and a
// later roll replaced it.
TEST_F(RecorderTest, RecordWhosePathWasRolledAwayDrainsItsBackup) {
  auto path = dir_.Write("default-process", "a1\n");
  {
    auto s = newService();
    reg(*s, path, "processLog");
    s->watcherManager().check();
    append(path, "a2\n");
    s->offsetRecorder().record();
  }
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  auto s = newService();
  s->offsetRecorder().Recovery();
  append(path, "b1\n");  // The writer appends to the file recovery made.
  for (int i = 0; i < 4; ++i) s->watcherManager().check();
  EXPECT_EQ(invoker_.Lines(), (std::vector<std::string>{"a1", "a2", "b1"}));
}

// A failed write leaves the previous index whole.
// Links planted under the index's names are never written or read through: the temporary file is
// created anew, and an index that is a link is not resumed from.
TEST_F(RecorderTest, PlantedLinksAreNotFollowed) {
  const std::string victim = dir_.Write("victim", "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), dir_.Join(".log_index.tmp").c_str()), 0);
  auto s = newService();
  reg(*s, dir_.Write("app.log", "a\n"));
  s->offsetRecorder().record();
  EXPECT_EQ(readFile(victim), "precious\n");
  EXPECT_EQ(readIndex().Records.size(), 1u);

  ASSERT_EQ(::rename(dir_.Join(".log_index").c_str(), dir_.Join("elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), dir_.Join(".log_index").c_str()), 0);
  testsupport::LogCapture logs;
  newService()->offsetRecorder().Recovery();
  EXPECT_TRUE(logs.Has("Parse logstash index failed, open file err: ")) << logs.Text();
}

TEST_F(RecorderTest, FailedWriteKeepsThePreviousIndex) {
  auto s = newService();
  reg(*s, dir_.Write("app.log", "a\n"));
  s->offsetRecorder().record();
  const std::string before = readFile(dir_.Join(".log_index"));
  ASSERT_EQ(::mkdir(dir_.Join(".log_index.tmp").c_str(), 0755), 0);
  testsupport::LogCapture logs;
  s->watcherManager().check();
  s->offsetRecorder().record();
  EXPECT_TRUE(logs.Has("Record logstash index failed, err: ")) << logs.Text();
  EXPECT_EQ(readFile(dir_.Join(".log_index")), before);
}

}  // namespace
}  // namespace ozmo::logstash
