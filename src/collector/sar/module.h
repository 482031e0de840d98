// The module interface of the system-activity collector and the helpers its modules share. Each module
// reads one kernel source and renders one section of the "default-sar" line.
//
// Thread-safety: a module is not safe for concurrent use; the collector touches it from one task at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/result.h"

namespace ozmo::collector::sar {

class module {
 public:
  virtual ~module() = default;
  // Reads the kernel source and stores a new current sample.
  virtual tools::Result<void> collect() = 0;
  virtual bool isEnabled() const = 0;
  // Also opens the module's section text.
  virtual const std::string& moduleName() const = 0;
  // The section text from the stored samples; empty while a module that needs two samples has only one.
  virtual tools::Result<std::string> sar() = 0;
};

class baseModule : public module {
 public:
  bool isEnabled() const override { return enabled_; }
  const std::string& moduleName() const override { return name_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

 protected:
  explicit baseModule(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
  bool enabled_ = true;
};

inline constexpr size_t kReadLimit = 1 << 22;

// Reads the whole file at `path` into `out`, opening and closing it. More than `limit` bytes is an error.
tools::Result<void> readFile(const std::string& path, std::string& out, size_t limit = kReadLimit);

// A kernel file sampled every cycle. Its descriptor is kept between reads: a read from offset 0 gives the
// kernel's current content, and kernel files are never replaced, so each cycle saves an open and a close.
// After a failed open or read the next read opens the path again.
class sourceFile {
 public:
  explicit sourceFile(std::string path) : path_(std::move(path)) {}
  ~sourceFile();
  sourceFile(const sourceFile&) = delete;
  sourceFile& operator=(const sourceFile&) = delete;

  const std::string& path() const { return path_; }
  // The current content, valid until the next read. With `head` at most the first `limit` bytes;
  // otherwise more than `limit` bytes is an error.
  tools::Result<std::string_view> read(size_t limit = kReadLimit, bool head = false);

 private:
  const std::string path_;
  int fd_ = -1;
  std::string buf_;
};

// Reads `file` and parses it with `parse` (string_view -> Result<T>); a parse error is prefixed with the
// file's path.
template <class Parse>
auto readParsed(sourceFile& file, Parse&& parse, size_t limit = kReadLimit, bool head = false)
    -> decltype(parse(std::string_view())) {
  auto content = file.read(limit, head);
  if (!content) return tools::Fail(content.error());
  auto parsed = parse(*content);
  if (!parsed) return tools::Failf("{}: {}", file.path(), parsed.error().text());
  return parsed;
}

// The whitespace-separated fields of `line`.
std::vector<std::string_view> splitFields(std::string_view line);

// Calls `fn` with each line of `text`, without its line feed.
template <class F>
void forEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Whole-field number parsers: false on anything but a complete decimal number (finite for doubles).
bool parseU64(std::string_view text, std::uint64_t& out);
bool parseDouble(std::string_view text, double& out);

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
