#include "hardware/mem.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "hardware/utils.h"
#include "tools/log.h"
#include "tools/result.h"

namespace ozmo::hardware {
namespace {

namespace log = ozmo::tools::log;

// The MemTotal figure of a meminfo text: a line "MemTotal:" followed by a decimal number and an optional
// unit.
tools::Result<uint64_t> parseMemTotal(std::string_view content) {
  constexpr std::string_view kKey = "MemTotal:";
  while (!content.empty()) {
    size_t eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    content = eol == std::string_view::npos ? std::string_view() : content.substr(eol + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = TrimSpace(line.substr(kKey.size()));
    value = value.substr(0, value.find_first_of(" \t"));
    uint64_t kib = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
      return tools::Failf("malformed MemTotal line: \"{}\"", line);
    }
    return kib;
  }
  return tools::Fail("no MemTotal line");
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
