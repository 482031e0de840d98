/*
 * Gives the inventory readers their common access to files, directories and external programs,
 * with failures passed on as error results. File reads are capped at kMaxFileSize and commands run
 * through a replaceable runner; the rest is plain text handling.
 */
#include "hardware/utils.h"

#include <algorithm>

#include "tools/fs/fs.h"
#include "tools/fs/read.h"
#include "tools/text.h"

namespace ozmo::hardware {

const CommandRunner& DefaultRunner() {
  // Built on the first call and kept until exit, so the returned reference stays valid for default
  // arguments.
  static const CommandRunner runner = [](const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) {
    return tools::RunCommand(argv, timeout);
  };
  return runner;
}

tools::Result<std::string> getCommandOutput(const CommandRunner& run, const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout) {
  tools::CommandResult result = run(argv, timeout);
  // On failure whatever the command printed is dropped and only its error is returned.
  if (!result.status) return tools::Fail(result.status.error());
  return std::move(result.output);
}

tools::Result<std::string> ReadFile(const std::string& path) {
  std::string content;
  if (auto read = tools::fs::ReadWhole(tools::fs::Default(), path, content, kMaxFileSize); !read) {
    return tools::Fail(read.error());
  }
  return content;
}

std::string RemoveAll(std::string text, std::string_view from) {
  // An empty pattern would match at every position without moving `pos`, and the loop would never
  // end.
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // One pass over the original text: removing "ab" from "aabb" gives "ab", which is not searched
  // again.
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
  }
  out.append(text, pos);
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its plus and pass as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  if (!tools::ParseNumber(text, value)) return std::nullopt;
  return value;
}

tools::Result<std::vector<std::string>> ScanDir(const std::string& dir, const ScanFilter& filter) {
  auto names = tools::fs::Default().ReadDirNames(dir);
  if (!names) return tools::Fail(names.error());
  // The filter answers true for names to drop; an empty filter keeps them all.
  if (filter) std::erase_if(*names, [&](const std::string& name) { return filter(name); });
  // Byte order puts card10 before card2.
  std::sort(names->begin(), names->end());
  return names;
}

}  // namespace ozmo::hardware
