#include "collector/common/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "collector/common/roll.h"
#include "meta/meta.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/log.h"
#include "tools/metrics.h"

namespace ozmo::collector::common {
namespace {

using testsupport::LogCapture;
using testsupport::readFile;

namespace log = tools::log;
using ::testing::_;
using ::testing::Return;

class FakeRegistrar : public LogRegistrar {
 public:
  MOCK_METHOD(tools::Result<void>, Register,
              (int file_type, const std::string& file_name, const std::string& server_name,
               const std::string& handler_name, const std::string& did),
              (override));
  MOCK_METHOD(bool, RolledCopyPending, (const std::string& file_name, const std::string& rolled_name),
              (override));
  MOCK_METHOD(std::int64_t, UnshippedBytes, (const std::string& file_name, const std::string& rolled_name),
              (override));
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { meta::Info().SetCid("cid-42"); }

  testsupport::TempDir dir_;
  BufferFileWriter writer_;
};

TEST_F(WriterTest, AppendsLinesToANewFileWithMode0600) {
  std::string path = dir_.Join("default-sar");
  LogCapture cap;
  writer_.Write(path, "1700000000|a|", nullptr, "sarLog");
  writer_.Write(path, "1700000010|b|", nullptr, "sarLog");
  EXPECT_EQ(readFile(path), "1700000000|a|\n1700000010|b|\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cap.Text(), "");  // the first size look-up finds no file and says nothing
}

// A link planted in the data file's place (a directory another user can write) is never written
// through: root would append to the file it names.
TEST_F(WriterTest, PlantedLinkIsNotFollowed) {
  const std::string victim = dir_.Write("victim", "precious\n", 0644);
  const std::string path = dir_.Join("default-sar");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  LogCapture cap;
  writer_.Write(path, "1700000000|a|", nullptr, "sarLog");
  EXPECT_EQ(readFile(victim), "precious\n");
  EXPECT_NE(cap.Text().find("create file wrong:" + path), std::string::npos) << cap.Text();
}

TEST_F(WriterTest, RegistersWithTheDataIdOfTheBaseName) {
  struct Case {
    std::string name, did;
  };
  const Case cases[] = {
      {"default-sar", "cid-42"}, {"default-process", "cid-42"}, {"app-sar", "app"},
      {"plain", "plain"},        {"default", "cid-42"},
  };
  for (const auto& c : cases) {
    FakeRegistrar registrar;
    std::string path = dir_.Join(c.name);
    EXPECT_CALL(registrar, Register(0, path, "ozmo", "sarLog", c.did))
        .WillOnce(Return(tools::Result<void>{}));
    writer_.Write(path, "x", &registrar, "sarLog");
  }
}

TEST_F(WriterTest, RegistrationFailureIsLoggedAndTheRecordStillWritten) {
  FakeRegistrar registrar;
  std::string path = dir_.Join("default-network");
  EXPECT_CALL(registrar, Register(_, _, _, "networkLog", _)).WillOnce(Return(tools::Fail("not found")));
  LogCapture cap;
  writer_.Write(path, "r", &registrar, "networkLog");
  EXPECT_THAT(cap.Text(), ::testing::HasSubstr("register to logstash err: not found"));
  EXPECT_EQ(readFile(path), "r\n");
}

// A file left by an earlier run that the offset index does not know (its lines written just before a
// crash) is registered before the first roll moves it away: log shipping follows it into its rolled copy.
// A file this writer has seen is not registered again ahead of the roll.
TEST_F(WriterTest, FileFoundAtTheFirstAppendIsRegisteredBeforeItRolls) {
  BufferFileWriter writer(1);
  const std::string path = dir_.Write("default-process", "left by the last run\n");
  FakeRegistrar registrar;
  std::vector<std::string> seen;  // What the path held at each registration.
  EXPECT_CALL(registrar, Register(0, path, "ozmo", "processLog", "cid-42")).WillRepeatedly([&](auto&&...) {
    seen.push_back(readFile(path));
    return tools::Result<void>{};
  });
  EXPECT_CALL(registrar, RolledCopyPending).WillRepeatedly(Return(false));
  writer.Write(path, "first", &registrar, "processLog");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "left by the last run\n");
  EXPECT_EQ(readFile(path + ".1"), "left by the last run\n");
  const size_t after_first = seen.size();
  rolloverIfNeeded(path, path + ".1", 1);  // Rolls "first" away: the next append finds a new file.
  writer.Write(path, "second", &registrar, "processLog");
  for (size_t i = after_first; i < seen.size(); ++i) EXPECT_EQ(seen[i], "") << i;
}

TEST_F(WriterTest, UnwritableDirectoryLosesTheRecordWithAWarning) {
  FakeRegistrar registrar;
  EXPECT_CALL(registrar, Register).Times(0);
  std::string path = dir_.Join("missing/default-sar");
  LogCapture cap;
  writer_.Write(path, "r", &registrar, "sarLog");
  EXPECT_THAT(cap.Text(), ::testing::HasSubstr("create file wrong:" + path + " , err : open " + path));
}

// One cycle is one line: line ends inside host-taken fields must not split the record.
TEST_F(WriterTest, LineEndsInsideARecordBecomeBlanks) {
  std::string path = dir_.Join("default-process");
  writer_.Write(path, "1@#cmd --a\nb\r@!", nullptr, "processLog");
  EXPECT_EQ(readFile(path), "1@#cmd --a b @!\n");
}

// The default limit: a file of exactly 20 MiB is moved aside before the record is appended; one byte
// less is not.
TEST_F(WriterTest, RollsAtExactlyTheDefaultLimit) {
  ASSERT_EQ(kDefaultRollingDataFileSize, 20971520);
  struct Case {
    std::string name;
    std::uintmax_t size;
    bool rolled;
  };
  for (const Case& c : {Case{"default-a", 20971520, true}, Case{"default-b", 20971519, false}}) {
    std::string path = dir_.Join(c.name);
    // Whole lines: the last byte is a line end, so nothing is taken for a torn line.
    std::filesystem::resize_file(dir_.Write(c.name, ""), c.size - 1);
    std::ofstream(path, std::ios::app) << '\n';
    const tools::metrics::Labels file = {{"file", c.name}};
    const double writes = tools::metrics::Get(tools::metrics::kDataFileWrites, file).Value();
    const double rolls = tools::metrics::Get(tools::metrics::kDataFileRolls, file).Value();
    writer_.Write(path, "rec", nullptr, "sarLog");
    EXPECT_EQ(tools::metrics::Get(tools::metrics::kDataFileWrites, file).Value(), writes + 1);
    EXPECT_EQ(tools::metrics::Get(tools::metrics::kDataFileRolls, file).Value(), rolls + (c.rolled ? 1 : 0));
    if (c.rolled) {
      EXPECT_EQ(std::filesystem::file_size(path + ".1"), c.size);
      EXPECT_EQ(readFile(path), "rec\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path + ".1"));
      EXPECT_EQ(std::filesystem::file_size(path), c.size + 4);
    }
  }
}

// A crash during a write leaves a last line without its line end; the next record must not be glued to
// it, so the first append of a run cuts it away.
TEST_F(WriterTest, FirstAppendCutsATornLastLine) {
  struct Case {
    std::string before, after, log;
  };
  const Case cases[] = {
      {"1|a|\n2|b", "1|a|\n3|c|\n", "cut a torn last line of 3 bytes"},
      {"2|b", "3|c|\n", "cut a torn last line of 3 bytes"},
      {"1|a|\n", "1|a|\n3|c|\n", ""},
      {"", "3|c|\n", ""},
      // Longer than one scan chunk.
      {"1|a|\n" + std::string(70000, 'x'), "1|a|\n3|c|\n", "cut a torn last line of 70000 bytes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 10));
    const std::string path = dir_.Write("default-t" + std::to_string(n++), c.before, 0600);
    BufferFileWriter writer;
    LogCapture cap;
    writer.Write(path, "3|c|", nullptr, "sarLog");
    EXPECT_EQ(readFile(path), c.after);
    if (c.log.empty()) {
      EXPECT_EQ(cap.Text(), "");
    } else {
      EXPECT_THAT(cap.Text(), ::testing::HasSubstr(c.log));
    }
    // Only the first append of a run checks: a later record is appended as it comes.
    writer.Write(path, "4|d|", nullptr, "sarLog");
    EXPECT_EQ(readFile(path), c.after + "4|d|\n");
  }
}

// The file-size limit makes writes fail as a full disk does: a short write, then none at all.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    Set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  void Set(rlim_t bytes) {
    rlimit l = saved_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// A record that does not fit is cut back whole, so the next one starts a line of its own; the loss and
// the recovery are logged, a flapping disk at most once a minute.
TEST_F(WriterTest, AppendsAreWholeOrAbsent) {
  const std::string path = dir_.Join("default-sar");
  writer_.Write(path, "1|a|", nullptr, "sarLog");
  LogCapture cap;
  {
    FileSizeLimit limit(8);  // "1|a|\n" is 5 bytes: the next record fits only in part.
    writer_.Write(path, "2|bbbbbbbb|", nullptr, "sarLog");
    EXPECT_EQ(readFile(path), "1|a|\n");
    writer_.Write(path, "3|c|", nullptr, "sarLog");
    EXPECT_EQ(readFile(path), "1|a|\n");
    EXPECT_EQ(cap.Matching("records of " + path + " are being lost").size(), 1u) << cap.Text();
    limit.Set(RLIM_INFINITY);
    writer_.Write(path, "4|d|", nullptr, "sarLog");
    EXPECT_EQ(readFile(path), "1|a|\n4|d|\n");
    // Back and forth within the minute: counted, not told again.
    limit.Set(10);
    writer_.Write(path, "5|eeee|", nullptr, "sarLog");
    limit.Set(RLIM_INFINITY);
    writer_.Write(path, "6|f|", nullptr, "sarLog");
  }
  EXPECT_EQ(readFile(path), "1|a|\n4|d|\n6|f|\n");
  EXPECT_EQ(cap.Matching("are being lost").size(), 1u) << cap.Text();
  EXPECT_EQ(cap.Matching("are written again").size(), 0u) << cap.Text();
}

TEST_F(WriterTest, SizeZeroWarnsOnEveryWriteAndNeverRolls) {
  BufferFileWriter writer(0);
  std::string path = dir_.Join("default-sar");
  LogCapture cap;
  for (int i = 0; i < 3; ++i) writer.Write(path, "0123456789", nullptr, "sarLog");
  std::string text = cap.Text();
  size_t warnings = 0;
  for (size_t at = text.find("rolling file size wrong:0"); at != std::string::npos;
       at = text.find("rolling file size wrong:0", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 3u);
  EXPECT_EQ(std::filesystem::file_size(path), 33u);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

// The descriptors of this process open on `path` (as the kernel names it).
size_t openDescriptorsOf(const std::string& path) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// The descriptor is kept between writes only while the path still names its file: whatever happened to
// the path, the next record lands in the file that is there now (or nowhere, for a link).
TEST_F(WriterTest, KeptDescriptorFollowsThePath) {
  const std::string victim = dir_.Write("victim", "precious\n", 0644);
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::string after;  // The path's content after the second write; empty: not a regular file.
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, "1|a|\n2|b|\n"},
      {"moved away", [](const std::string& p) { std::filesystem::rename(p, p + ".moved"); }, "2|b|\n"},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, "2|b|\n"},
      {"replaced by a file",
       [&](const std::string& p) {
         std::ofstream(p + ".new") << "other\n";
         std::filesystem::rename(p + ".new", p);
       },
       "other\n2|b|\n"},
      {"replaced by a link",
       [&](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(victim, p);
       },
       ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Join("default-" + std::to_string(&c - cases));
    writer_.Write(path, "1|a|", nullptr, "sarLog");
    ASSERT_EQ(openDescriptorsOf(path), 1u) << c.name;
    c.change(path);
    writer_.Write(path, "2|b|", nullptr, "sarLog");
    if (c.after.empty()) {
      EXPECT_EQ(readFile(victim), "precious\n");
      EXPECT_EQ(openDescriptorsOf(victim), 0u);
    } else {
      EXPECT_EQ(readFile(path), c.after) << c.name;
      EXPECT_EQ(openDescriptorsOf(path), 1u) << c.name;
    }
    if (c.name == "moved away") {
      EXPECT_EQ(readFile(path + ".moved"), "1|a|\n");
    }
  }
}

// Writes of one path in quick succession would meet the roll gate; each case here wants a size check.
void openGate(const std::string& path) {
  RollController& ctl = rollControllerFor(path);
  std::lock_guard lock(ctl.lock);
  ctl.mask = 0;
  ctl.lowerLimitForMaskMatch = 0;
}

// A roll whose ".1" copy shipping has not finished waits, and the file grows past the limit; log shipping
// is asked only once the limit is reached, and when it answers that the copy is done the roll replaces
// it as before.
TEST_F(WriterTest, RollWaitsWhileTheRolledCopyHoldsUnshippedLines) {
  BufferFileWriter writer(8);
  const std::string path = dir_.Join("default-sar");
  const std::string rolled = path + ".1";
  dir_.Write("default-sar.1", "old|\n");
  ::testing::NiceMock<FakeRegistrar> reg;
  ON_CALL(reg, Register).WillByDefault(Return(tools::Result<void>()));
  const tools::metrics::Labels file = {{"file", "default-sar"}};
  const double deferred = tools::metrics::Get(tools::metrics::kDataFileRollsDeferred, file).Value();
  const double drops = tools::metrics::Get(tools::metrics::kDataFileRollDrops, file).Value();

  EXPECT_CALL(reg, RolledCopyPending).Times(0);
  openGate(path);
  writer.Write(path, "1|a|", &reg, "sarLog");  // No file yet.
  openGate(path);
  writer.Write(path, "2|b|", &reg, "sarLog");  // 5 bytes: below the limit.
  ::testing::Mock::VerifyAndClearExpectations(&reg);

  LogCapture cap;
  EXPECT_CALL(reg, RolledCopyPending(path, rolled)).Times(2).WillRepeatedly(Return(true));
  for (const char* rec : {"3|c|", "4|d|"}) {
    openGate(path);
    writer.Write(path, rec, &reg, "sarLog");
  }
  EXPECT_EQ(readFile(path), "1|a|\n2|b|\n3|c|\n4|d|\n");
  EXPECT_EQ(readFile(rolled), "old|\n");
  EXPECT_EQ(tools::metrics::Get(tools::metrics::kDataFileRollsDeferred, file).Value(), deferred + 2);
  // Told once when the wait begins, not at every deferred check.
  EXPECT_EQ(cap.Matching("roll deferred, " + rolled + " still holds lines not shipped").size(), 1u)
      << cap.Text();
  ::testing::Mock::VerifyAndClearExpectations(&reg);

  EXPECT_CALL(reg, RolledCopyPending(path, rolled)).WillOnce(Return(false));
  openGate(path);
  writer.Write(path, "5|e|", &reg, "sarLog");
  EXPECT_EQ(readFile(rolled), "1|a|\n2|b|\n3|c|\n4|d|\n");
  EXPECT_EQ(readFile(path), "5|e|\n");
  EXPECT_EQ(tools::metrics::Get(tools::metrics::kDataFileRollDrops, file).Value(), drops);
  EXPECT_EQ(cap.Matching("dropped").size(), 0u) << cap.Text();
}

// At the hard cap the file rolls even over unshipped lines, so an outage cannot fill the disk; the loss
// is told at most once a minute with the unshipped bytes dropped, and the count of such rolls carried into
// the next line.
TEST_F(WriterTest, RollAtTheHardCapDropsTheUnshippedCopyWithAWarning) {
  BufferFileWriter writer(8);
  ASSERT_EQ(RollHardCap(8), kMinRollHardCap);
  const std::string path = dir_.Join("default-network");
  const std::string rolled = path + ".1";
  dir_.Write("default-network.1", "old|\n");
  ::testing::NiceMock<FakeRegistrar> reg;
  ON_CALL(reg, Register).WillByDefault(Return(tools::Result<void>()));
  ON_CALL(reg, RolledCopyPending).WillByDefault(Return(true));
  // What shipping has not sent of the copy being replaced, not the size of the file that rolls.
  EXPECT_CALL(reg, UnshippedBytes(path, rolled)).WillOnce(Return(3)).WillOnce(Return(7));
  const tools::metrics::Labels file = {{"file", "default-network"}};
  const double drops = tools::metrics::Get(tools::metrics::kDataFileRollDrops, file).Value();
  LogCapture cap;
  for (int i = 0; i < 2; ++i) {
    // Whole lines up to one byte short of the cap: still deferred. Sparse, so the test writes little.
    { std::ofstream(path, std::ios::trunc); }
    std::filesystem::resize_file(path, kMinRollHardCap - 2);
    std::ofstream(path, std::ios::app) << '\n';
    openGate(path);
    writer.Write(path, "a|", &reg, "networkLog");
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kMinRollHardCap) + 2);
    openGate(path);
    writer.Write(path, "b|", &reg, "networkLog");
    EXPECT_EQ(readFile(path), "b|\n");
    EXPECT_EQ(std::filesystem::file_size(rolled), static_cast<std::uintmax_t>(kMinRollHardCap) + 2);
  }
  EXPECT_EQ(tools::metrics::Get(tools::metrics::kDataFileRollDrops, file).Value(), drops + 2);
  auto warned = cap.Matching("data file " + path + " reached");
  ASSERT_EQ(warned.size(), 1u) << cap.Text();
  EXPECT_THAT(warned[0],
              ::testing::HasSubstr("reached its roll cap while shipping was behind: rolled anyway, 3 "
                                   "unshipped bytes of the replaced " +
                                   rolled + " were dropped (1 such rolls)"));
}

}  // namespace
}  // namespace ozmo::collector::common
