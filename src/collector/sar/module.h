// The module interface of the system-activity collector and the helpers its modules share. Each module
// reads one kernel source (through tools::fs, kept open between cycles) and renders one section of the
// "default-sar" line.
//
// Thread-safety: a module is not safe for concurrent use; the collector touches it from one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tools/fs/read.h"
#include "tools/log.h"
#include "tools/result.h"
#include "tools/text.h"

namespace ozmo::collector::sar {

// The longest record of the kernel texts the modules keep open, as KeptFile's `max_record`: an
// interface's or a device's line of counters is twenty numbers at most, some 500 bytes, and the other
// texts are made in one piece. A read that comes back short with that much room left in its page is then
// the end, and the read that would return 0 is spared.
inline constexpr size_t kMaxKernelRecord = 1024;

class Module {
 public:
  virtual ~Module() = default;
  // Reads the kernel source and stores a new current sample.
  virtual tools::Result<void> collect() = 0;
  virtual bool isEnabled() const = 0;
  // Also opens the module's section text.
  virtual const std::string& moduleName() const = 0;
  // Appends the section text from the stored samples to `out`: nothing while a module that needs two
  // samples has only one, and nothing on an error.
  virtual tools::Result<void> appendSar(std::string& out) = 0;
  // The section text alone.
  tools::Result<std::string> sar() {
    std::string out;
    if (auto appended = appendSar(out); !appended) return tools::Fail(appended.error());
    return out;
  }
};

class BaseModule : public Module {
 public:
  bool isEnabled() const override { return enabled_; }
  const std::string& moduleName() const override { return name_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

 protected:
  explicit BaseModule(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
  bool enabled_ = true;
};

// Reads `file` and parses it with `parse` (string_view -> Result<T>); a parse error is prefixed with the
// file's path. A failure is also logged as the warning "read <what> wrong : <error>".
template <class Parse>
auto readParsed(tools::fs::KeptFile& file, std::string_view what, Parse&& parse,
                size_t limit = tools::fs::kReadLimit, bool head = false)
    -> decltype(parse(std::string_view())) {
  auto parsed = [&]() -> decltype(parse(std::string_view())) {
    auto content = file.Read(limit, head);
    if (!content) return tools::Fail(content.error());
    auto result = parse(*content);
    if (!result) return tools::Failf("{}: {}", file.path(), result.error().text());
    return result;
  }();
  if (!parsed) tools::log::Warn("read {} wrong : {}", what, parsed.error().text());
  return parsed;
}

// The first fields of `line` (runs of blanks between them) into `out`; returns how many it stored, at most
// N. Kernel tables are split this way every cycle, so no field list is allocated.
template <size_t N>
size_t leadingFields(std::string_view line, std::array<std::string_view, N>& out) {
  size_t n = 0;
  while (n < N) {
    std::string_view field = tools::NextField(line);
    if (field.empty()) break;
    out[n++] = field;
  }
  return n;
}

// a - b, or 0 where unsigned arithmetic would wrap.
inline std::uint64_t subOrZero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A counter's growth over one interval. A counter that went down (reset, device replaced, wrap) counts as
// no growth rather than as a wrapped number.
inline std::uint64_t growth(std::uint64_t current, std::uint64_t previous) {
  return subOrZero(current, previous);
}

// Appends `value` as printf "%.2f" renders it.
void appendFixed2(std::string& out, double value);

}  // namespace ozmo::collector::sar
