/*
 * Checks the memory size read from a meminfo file under a given root, and the log line that goes
 * with a failure. Each case writes its own file and captures the log in a string stream.
 */
#include "hardware/mem.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "fake_runner.h"
#include "support/temp_dir.h"
#include "tools/log.h"

namespace ozmo::hardware {
namespace {

namespace log = ozmo::tools::log;

TEST(GetMemSizeTest, Table) {
  struct Case {
    const char* name;
    const char* meminfo;  // nullptr: no file.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"kibibytes with six decimals", "MemTotal:       16318440 kB\nMemFree: 1 kB\n", "16318440.000000"},
      {"small", "MemFree: 1 kB\nMemTotal: 512 kB\n", "512.000000"},
      {"no MemTotal line", "MemFree: 1 kB\n", ""},
      {"MemTotal not a number", "MemTotal: lots kB\n", ""},
      {"unreadable", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    if (c.meminfo != nullptr) root.Write("meminfo", c.meminfo);
    std::ostringstream out;
    log::SetSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    EXPECT_EQ(GetMemSize(root.path()), c.want);
    // The sink refers to out, which is destroyed at the end of this pass, so it must be replaced
    // before then.
    log::SetSink(nullptr);
    // An empty result must come with a warning, and a success must log nothing.
    if (c.want.empty()) {
      EXPECT_NE(out.str().find("level=warning msg=\"read proc/meminfo err:"), std::string::npos) << out.str();
    } else {
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(GetMemSizeTest, Fixture) {
  EXPECT_EQ(GetMemSize(testsupport::TestData("root/proc")), "16318440.000000");
}

}  // namespace
}  // namespace ozmo::hardware
