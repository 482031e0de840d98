/*
 * Checks where the operating system's description comes from and how it is cleaned up. lsb_release
 * is asked first, and the issue file under the etc root is used only when that command fails or is
 * not installed.
 */
#include "hardware/os.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "support/temp_dir.h"

namespace ozmo::hardware {
namespace {

using testsupport::FakeRunner;
using testsupport::TestData;

TEST(GetOsInfoTest, Sources) {
  struct Case {
    const char* name;
    const char* lsb_output;  // nullptr: lsb_release is not installed.
    const char* lsb_error;
    std::string etc_root;
    std::string want;
  };
  const std::string etc = TestData("root/etc");
  // In the second row the command succeeds with no output while etc holds a usable issue file. The
  // empty result shows that success alone ends the search.
  const std::vector<Case> cases = {
      {"lsb_release description", "Description:\tExample Linux 3.2 (stable)\n", "", etc,
       "Example Linux 3.2 (stable)"},
      {"lsb_release prints nothing: issue not read", "", "", etc, ""},
      {"lsb_release missing: issue release line", nullptr, "", etc, "Example Linux 3.2 (stable)"},
      {"lsb_release fails: issue release line", "No LSB modules are available.\n", "exit status 1", etc,
       "Example Linux 3.2 (stable)"},
      {"both missing", nullptr, "", "/nonexistent", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    if (c.lsb_output != nullptr) fake.Add("lsb_release -d", c.lsb_output, c.lsb_error);
    EXPECT_EQ(GetOsInfo(c.etc_root, fake.Runner()), c.want);
    ASSERT_EQ(fake.calls.size(), 1u);  // Only lsb_release is run; the issue file is read directly.
    EXPECT_EQ(fake.timeouts[0], kOsInfoTimeout);
  }
}

TEST(FormatTest, LsbReleaseAndIssue) {
  EXPECT_EQ(FormatLsbRelease("Description:\tDebian GNU/Linux 12 (bookworm)\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // The tab is removed without leaving a blank, so "7\tbuild" becomes "7build", and the kernel
  // line is dropped.
  EXPECT_EQ(FormatIssue("Release 7\tbuild\nKernel \\r on an \\m\n\n"), "Release 7build");
  // Issue files with other escapes keep them; only the kernel line text is known.
  EXPECT_EQ(FormatIssue("Debian GNU/Linux 12 \\n \\l\n\n"), "Debian GNU/Linux 12 \\n \\l");
}

}  // namespace
}  // namespace ozmo::hardware
