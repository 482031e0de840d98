/*
 * Builds a system description without line breaks, from lsb_release output or, when that command
 * fails, from the issue file.
 */
#include "hardware/os.h"

namespace ozmo::hardware {

// "Description:\tLinux 1.0\n" becomes "Linux 1.0"; blanks inside the text stay.
std::string FormatLsbRelease(std::string_view output) {
  return RemoveAll(RemoveAll(RemoveAll(std::string(output), "\n"), "\t"), "Description:");
}

// The \r and \m matched here are a literal backslash and letter, not control characters.
std::string FormatIssue(std::string_view content) {
  return RemoveAll(RemoveAll(RemoveAll(std::string(content), "Kernel \\r on an \\m"), "\t"), "\n");
}

std::string GetOsInfo(const std::string& etc_root, const CommandRunner& run) {
  tools::Result<std::string> lsb = getCommandOutput(run, {"lsb_release", "-d"}, kOsInfoTimeout);
  if (lsb) return FormatLsbRelease(*lsb);
  // Read directly rather than through "cat": the same text without a process.
  tools::Result<std::string> issue = ReadFile(etc_root + "/issue");
  if (!issue) return {};
  return FormatIssue(*issue);
}

}  // namespace ozmo::hardware
