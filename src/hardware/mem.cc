/*
 * Reads the total memory figure from a meminfo file and formats it as text. GetMemSize loads the
 * file, parseMemTotal picks out the number, and an error from either step ends in one warning and
 * an empty string.
 */
#include "hardware/mem.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "hardware/utils.h"
#include "tools/log.h"
#include "tools/result.h"
#include "tools/text.h"

namespace ozmo::hardware {
namespace {

namespace log = ozmo::tools::log;

// The MemTotal figure of a meminfo text: a line "MemTotal:" followed by a decimal number and an optional
// unit.
tools::Result<uint64_t> parseMemTotal(std::string_view content) {
  constexpr std::string_view kKey = "MemTotal:";
  tools::Result<uint64_t> total = tools::Fail("no MemTotal line");
  // Returning false ends the scan, so the first MemTotal line decides even when malformed; with
  // none, the initial error stands.
  tools::ForEachLine(content, [&](std::string_view line) {
    if (!line.starts_with(kKey)) return true;
    std::string_view value = tools::Trim(line.substr(kKey.size()));
    uint64_t kib = 0;
    // "MemTotal:  512 kB" leaves "512 kB" and then "512"; without a unit the whole rest is parsed.
    if (tools::ParseNumber(value.substr(0, value.find_first_of(" \t")), kib)) {
      total = kib;
    } else {
      total = tools::Failf("malformed MemTotal line: \"{}\"", line);
    }
    return false;
  });
  return total;
}

}  // namespace

std::string GetMemSize(const std::string& proc_root) {
  tools::Result<std::string> content = ReadFile(proc_root + "/meminfo");
  tools::Result<uint64_t> kib = content ? parseMemTotal(*content) : tools::Fail(content.error());
  if (!kib) {
    log::Warn("read proc/meminfo err:{}", kib.error().text());
    return {};
  }
  return fmt::format("{:.6f}", static_cast<double>(*kib));
}

}  // namespace ozmo::hardware
