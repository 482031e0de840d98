#include "collector/sar/module.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

namespace ozmo::collector::sar {

namespace {

constexpr size_t kMinBuffer = 16384;

tools::Result<int> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tools::Fail(tools::ErrnoError(fmt::format("open {}", path), errno));
  return fd;
}

// Reads `fd` from offset 0 until end of file or until more than `limit` bytes are in `out`; `*over` tells
// which. Only a read of 0 bytes ends the file: kernel tables of many records (interfaces, disks, mounts)
// hand out about one page per read, however much room is offered.
tools::Result<void> readUpTo(int fd, const std::string& path, std::string& out, size_t limit, bool* over) {
  *over = false;
  out.resize(std::max(out.capacity(), kMinBuffer));
  size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    const size_t room = std::min(out.size() - used, limit + 1 - used);
    ssize_t n = ::pread(fd, out.data() + used, room, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return tools::Fail(tools::ErrnoError(fmt::format("read {}", path), err));
    }
    used += static_cast<size_t>(n);
    if (used > limit) {
      *over = true;
      break;
    }
    if (n == 0) break;
  }
  out.resize(used);
  return {};
}

}  // namespace

tools::Result<void> readFile(const std::string& path, std::string& out, size_t limit) {
  auto fd = openRead(path);
  if (!fd) return tools::Fail(fd.error());
  bool over = false;
  auto read = readUpTo(*fd, path, out, limit, &over);
  ::close(*fd);
  if (!read) return read;
  if (over) return tools::Failf("read {}: more than {} bytes", path, limit);
  return {};
}

sourceFile::~sourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

tools::Result<std::string_view> sourceFile::read(size_t limit, bool head) {
  if (fd_ < 0) {
    auto fd = openRead(path_);
    if (!fd) return tools::Fail(fd.error());
    fd_ = *fd;
  }
  bool over = false;
  if (auto read = readUpTo(fd_, path_, buf_, limit, &over); !read) {
    ::close(fd_);
    fd_ = -1;
    return tools::Fail(read.error());
  }
  if (over) {
    if (!head) return tools::Failf("read {}: more than {} bytes", path_, limit);
    buf_.resize(limit);
  }
  return std::string_view(buf_);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool parseU64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

void appendFixed2(std::string& out, double value) {
  fmt::format_to(std::back_inserter(out), "{:.2f}", value);
}

}  // namespace ozmo::collector::sar
