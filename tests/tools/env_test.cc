/*
 * Exercises the directory, path and uptime helpers, mostly against real files. Temporary
 * directories hold the permission and uptime cases, with small shell scripts in place of the
 * uptime command. Path resolution is a table of strings, and the program's own directory is
 * compared with /proc/self/exe. The permission checks run in sequence on one directory, so each
 * depends on the mode set just before it.
 */
#include "tools/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace ozmo::tools {
namespace {

using testsupport::TempDir;

// The agent runs as root and creates files in its metric directory: nobody else may change it.
TEST(CheckPrivateDirectory, FixesItsOwnAndRefusesOthers) {
  TempDir root;
  auto mode = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mask drops the file-type bits, so the result compares directly with an octal permission.
    return st.st_mode & 07777;
  };
  const std::string own = root.Join("own");
  std::filesystem::create_directory(own);
  ::chmod(own.c_str(), 0777);
  // Write access for group and others is removed: 0777 becomes 0755. The stricter 0700 further
  // down is left as it is.
  EXPECT_TRUE(CheckPrivateDirectory(own));
  EXPECT_EQ(mode(own), 0755u);
  ::chmod(own.c_str(), 0700);
  EXPECT_TRUE(CheckPrivateDirectory(own));
  EXPECT_EQ(mode(own), 0700u);

  const std::string link = root.Join("link");
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  EXPECT_TRUE(CheckPrivateDirectory(link));  // A link to a fit directory is fine.
  ::chmod(own.c_str(), 0777);
  EXPECT_FALSE(CheckPrivateDirectory(link));  // Nothing is changed through a link.
  EXPECT_EQ(mode(own), 0777u);

  EXPECT_FALSE(CheckPrivateDirectory(root.Join("missing")));
  EXPECT_FALSE(CheckPrivateDirectory(root.Write("file", "")));

  const std::string theirs = root.Join("theirs");
  std::filesystem::create_directory(theirs);
  ::chmod(theirs.c_str(), 0777);
  // Giving a directory away needs privilege, so the rest is skipped where chown fails. A gid of -1
  // leaves the group unchanged.
  if (::chown(theirs.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "chown not permitted";
  auto refused = CheckPrivateDirectory(theirs);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("belongs to uid"), std::string::npos) << refused.error().text();
  // The refusal must come without a chmod, which root could have carried out.
  EXPECT_EQ(mode(theirs), 0777u);
}

TEST(ProgramDirectoryFrom, Cases) {
  struct Case {
    std::string argv0, cwd, want;
  };
  const Case cases[] = {
      {"/opt/ozmo/ozmo-agent", "/root", "/opt/ozmo"},
      {"./ozmo-agent", "/opt/ozmo", "/opt/ozmo"},
      {"kelvo", "/var/lib/agent", "/var/lib/agent"},  // found through $PATH: the directory part is "."
      {"bin/agent", "/srv", "/srv/bin"},
      {"../x/agent", "/srv/a", "/srv/x"},
      {"../../../agent", "/srv", "/"},
      {"/agent", "/tmp", "/"},
      {"//opt//ozmo/./bin/../ozmo-agent", "/", "/opt/ozmo"},
      {"", "/home/u", "/home/u"},
      {"agent", "/", "/"},
  };
  // For example, "../x/agent" from /srv/a joins to /srv/a/../x and cleans to /srv/x; surplus ".."
  // steps stop at "/".
  for (const auto& c : cases) EXPECT_EQ(ProgramDirectoryFrom(c.argv0, c.cwd), c.want) << c.argv0;
}

TEST(ProgramDirectory, IsThatOfThisExecutable) {
  namespace fs = std::filesystem;
  std::string dir = GetCurrentDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
  // Both sides are made canonical, so a symlink in the returned path does not matter.
  EXPECT_EQ(fs::canonical(dir), fs::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(GetCurrentDirectory(), dir);
  EXPECT_EQ(GetKelvoLogFilePath(), dir + "/ozmo-agent.log");

  std::string metric = GetMetricDirectory();
  EXPECT_EQ(metric, dir + "/metric");
  EXPECT_TRUE(fs::is_directory(metric));
}

TEST(GetUptime, CommandFirstThenProcFallback) {
  TempDir dir;
  std::string proc = dir.Join("proc");
  std::filesystem::create_directory(proc);
  dir.Write("proc/uptime", "350735.47 234388.90\n");
  TempDir empty_proc;

  const std::string usual = dir.Write(
      "usual", "#!/bin/sh\necho ' 10:00:01 up 4 days,  3:02,  2 users,  load average: 0.00, 0.01, 0.05'\n",
      0755);
  const std::string no_comma = dir.Write("no-comma", "#!/bin/sh\nprintf ' 10:00:01 up 1 min'\n", 0755);
  const std::string silent = dir.Write("silent", "#!/bin/sh\nexit 0\n", 0755);
  const std::string failing =
      dir.Write("failing", "#!/bin/sh\necho 'up 3 days, but failing'\nexit 1\n", 0755);

  struct Case {
    std::string command, proc_root, want;
  };
  const Case cases[] = {
      {usual, proc, " 10:00:01 up 4 days"},
      {no_comma, proc, " 10:00:01 up 1 min"},
      {silent, proc, ""},  // ran fine with nothing to say: no fallback
      {failing, proc, "350735.47"},
      {"ozmo-no-such-uptime", proc, "350735.47"},
      {"ozmo-no-such-uptime", empty_proc.path(), ""},
  };
  // Output is cut before the first comma with its leading space kept. A command that fails or
  // cannot start gives the first field of proc/uptime, or an empty string without that file.
  for (const auto& c : cases) EXPECT_EQ(GetUptime(c.proc_root, c.command), c.want) << c.command;
}

}  // namespace
}  // namespace ozmo::tools
