#include "tools/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace ozmo::tools {
namespace {

using testsupport::TempDir;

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
  for (const auto& c : cases) EXPECT_EQ(ProgramDirectoryFrom(c.argv0, c.cwd), c.want) << c.argv0;
}

TEST(ProgramDirectory, IsThatOfThisExecutable) {
  namespace fs = std::filesystem;
  std::string dir = GetCurrentDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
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
  for (const auto& c : cases) EXPECT_EQ(GetUptime(c.proc_root, c.command), c.want) << c.command;
}

}  // namespace
}  // namespace ozmo::tools
