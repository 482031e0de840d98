#include "hardware/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

namespace ozmo::hardware {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

const CommandRunner& DefaultRunner() {
  static const CommandRunner runner = [](const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) {
    return tools::RunCommand(argv, timeout);
  };
  return runner;
}

tools::Result<std::string> getCommandOutput(const CommandRunner& run, const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout) {
  tools::CommandResult result = run(argv, timeout);
  if (!result.status) return tools::Fail(result.status.error());
  return std::move(result.output);
}

tools::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tools::Fail(tools::ErrnoError("open " + path, errno));
  FdCloser closer{fd};
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tools::Fail(tools::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxFileSize) {
      return tools::Failf("read {}: file larger than {} bytes", path, kMaxFileSize);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string RemoveAll(std::string text, std::string_view from) {
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
  }
  out.append(text, pos);
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

tools::Result<std::vector<std::string>> ScanDir(const std::string& dir, const ScanFilter& filter) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return tools::Fail(tools::ErrnoError("open " + dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return tools::Fail(tools::ErrnoError("read " + dir, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (filter && filter(name)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ozmo::hardware
