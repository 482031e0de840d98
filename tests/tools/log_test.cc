/*
 * Checks the agent's log from the text of one line up to the files it is written to. The first
 * tests call the quoting, formatting and level parsing functions directly, while the later ones
 * install a sink, log through it and look at the stream or file that results. Sink, level and time
 * zone are state of the whole process, so a test that changes one puts it back before it ends.
 * Installing a rotating file also does work at once: it refuses a path it cannot open, tightens
 * the file's mode and deletes backups that are too old.
 */
#include "tools/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace ozmo::tools::log {
namespace {

TEST(LogQuote, Values) {
  struct Case {
    std::string in, want;
  };
  // A value stays bare only if it holds nothing but letters, digits and a few marks such as + - .
  // / @ ^ _; a space, an equals sign or a colon is enough to bring quotes. An empty value gets
  // none.
  const Case cases[] = {
      {"plain", "plain"},
      {"a+b-c.d/e@f^g_h09", "a+b-c.d/e@f^g_h09"},
      {"", ""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"2026-12-22T03:40:08Z", "\"2026-12-22T03:40:08Z\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays as it is
      {"bad\xff", "\"bad\\xff\""},         // invalid UTF-8 is escaped byte by byte
      {"\xc2\x85", "\"\\u0085\""},         // a C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.want) << c.in;
}

TEST(LogFormat, KeysInOrderWithRfc3339Time) {
  // The time is written in local time, so the zone has to be fixed before a line can be compared
  // with exact text. Setting TZ takes effect for certain only after tzset.
  setenv("TZ", "UTC", 1);
  tzset();
  auto when = std::chrono::system_clock::from_time_t(1766374808);  // 2025-12-22T03:40:08Z
  EXPECT_EQ(FormatLine(when, Level::kWarning, "received SIGINT/SIGTERM, exit"),
            "time=\"2025-12-22T03:40:08Z\" level=warning msg=\"received SIGINT/SIGTERM, exit\"");
  EXPECT_EQ(FormatLine(when, Level::kInfo, "ok"), "time=\"2025-12-22T03:40:08Z\" level=info msg=ok");
  setenv("TZ", "UTC-8", 1);  // POSIX sign: eight hours east
  tzset();
  // The same instant, 03:40:08 in UTC, reads 11:40:08 eight hours east, and the offset replaces
  // the Z.
  EXPECT_EQ(FormatLine(when, Level::kError, "x"), "time=\"2025-12-22T11:40:08+08:00\" level=error msg=x");
  unsetenv("TZ");
  tzset();
}

TEST(LogLevel, ParseNames) {
  EXPECT_EQ(ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(ParseLevel("WARN"), Level::kWarning);
  EXPECT_EQ(ParseLevel("Warning"), Level::kWarning);
  EXPECT_EQ(ParseLevel("panic"), Level::kPanic);
  EXPECT_EQ(ParseLevel("loud"), std::nullopt);
  EXPECT_EQ(ParseLevel(""), std::nullopt);
}

TEST(LogLevel, FiltersBelowTheSetLevel) {
  std::ostringstream out;
  // The sink holds a reference to the stream, so it is detached below while the stream still
  // exists.
  SetSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  SetLevel(Level::kWarning);
  Info("hidden");
  Warn("shown {}", 1);
  SetLevel(Level::kInfo);
  SetSink(nullptr);
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find("level=warning msg=\"shown 1\"\n"), std::string::npos);
}

TEST(LogFile, RotatesBySizeAndKeepsBackups) {
  // The process id in the name keeps test runs that share the temporary directory apart.
  auto dir = std::filesystem::temp_directory_path() / ("ozmo-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = (dir / "ozmo-agent.log").string();
  // The arguments are the size limit in MiB, the number of backups and the age limit.
  ASSERT_TRUE(SetRotatingFile(path, 1, 1, std::chrono::hours(48)));
  std::string chunk(1000, 'x');
  for (int i = 0; i < 2500; ++i) Info("{}", chunk);  // about 2.6 MB: two rolls, one backup kept
  SetSink(nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(dir / "ozmo-agent.1.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ozmo-agent.2.log"));
  EXPECT_LE(std::filesystem::file_size(path), 1024u * 1024u);
  // The current file must begin with a whole line, which shows that a roll falls between two lines
  // and does not split one.
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.rfind("time=\"", 0), 0u) << first;
  std::filesystem::remove_all(dir);
}

TEST(LogFile, RemovesBackupsOlderThanTheAgeLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("ozmo-logage-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto backup = dir / "ozmo-agent.1.log";
  std::ofstream(backup) << "old\n";
  // Set after the content is written, because writing would renew the time. At 72 hours the backup
  // is past the 48 allowed.
  std::filesystem::last_write_time(backup,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(72));
  // Three backups are allowed, so only age can remove this one, and nothing is logged: opening the
  // log is what triggers the clean-up.
  ASSERT_TRUE(SetRotatingFile((dir / "ozmo-agent.log").string(), 1, 3, std::chrono::hours(48)));
  SetSink(nullptr);
  EXPECT_FALSE(std::filesystem::exists(backup));
  std::filesystem::remove_all(dir);
}

// The log names the host's cid, address and tenant: only its owner may read it, old files included.
TEST(LogFile, IsPrivateToItsOwner) {
  testsupport::TempDir dir;
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "older 0644 file" : "new file");
    const std::string path = dir.Join(existed ? "old.log" : "new.log");
    if (existed) dir.Write("old.log", "earlier line\n", 0644);
    ASSERT_TRUE(SetRotatingFile(path, 1, 1, std::chrono::hours(48)));
    Info("hello");
    SetSink(nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// A link planted in the log's place (or in a rolled copy's) is not written through.
TEST(LogFile, PlantedLinkIsNotFollowed) {
  testsupport::TempDir dir;
  const std::string victim = dir.Write("victim", "precious\n", 0644);
  const std::string path = dir.Join("ozmo-agent.log");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto r = SetRotatingFile(path, 1, 1, std::chrono::hours(48));
  // A non-fatal check, so that the logging below still runs and the victim's content is compared
  // in either case.
  EXPECT_FALSE(r);
  Info("must not reach the victim");
  SetSink(nullptr);
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious\n");
}

TEST(LogFile, UnwritableDirectoryIsAnError) {
  // Nobody can create a directory under /proc, not even root, so the failure does not depend on
  // who runs the test.
  auto r = SetRotatingFile("/proc/no-such-dir/ozmo-agent.log", 1, 1, std::chrono::hours(48));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("open log file"), std::string::npos);
}

TEST(LogDeath, FatalExitsWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test program; the pattern
  // is matched against what the child wrote to stderr.
  EXPECT_EXIT(Fatal("boom {}", 1), ::testing::ExitedWithCode(1), "level=fatal msg=\"boom 1\"");
}

}  // namespace
}  // namespace ozmo::tools::log
