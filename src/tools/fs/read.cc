#include "tools/fs/read.h"

#include <algorithm>
#include <utility>

namespace ozmo::tools::fs {
namespace {

// A first read's room. Small: a kept file's buffer lives as long as the file, and most kernel tables read
// every cycle are a few hundred bytes; a larger one doubles the room once and keeps it.
constexpr size_t kMinBuffer = 1024;

// The least room the kernel fills a read of its texts from.
constexpr size_t kPage = 4096;

// Reads `file` from offset 0 into the start of `out` until the end or until more than `limit` bytes are
// there; `*len` tells how many, `*over` which. `out` keeps the size it grew to, so a buffer read again
// every cycle is not filled with zeros first. Without `max_record` only a read of 0 bytes ends the file:
// kernel tables of many records (interfaces, disks, mounts) hand out about one page per read, however much
// room is offered. With it, a short read that left room in its page for a record of that length ends it
// too (KeptFile).
Result<void> readUpTo(File& file, std::string& out, size_t limit, size_t max_record, size_t* len,
                      bool* over) {
  *over = false;
  *len = 0;
  if (out.size() < kMinBuffer || out.size() < out.capacity())
    out.resize(std::max(out.capacity(), kMinBuffer));
  size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    const size_t room = std::min(out.size() - used, limit + 1 - used);
    auto n = file.ReadAt(out.data() + used, room, used);
    if (!n) {
      out.clear();
      return Fail(n.error());
    }
    used += *n;
    if (used > limit) {
      *over = true;
      break;
    }
    if (*n == 0) break;
    if (max_record > 0 && *n < room && *n + max_record <= kPage) break;
  }
  *len = used;
  return {};
}

}  // namespace

Result<void> ReadWhole(Interface& fs, const std::string& path, std::string& out, size_t limit) {
  auto file = fs.Open(path);
  if (!file) return Fail(file.error());
  bool over = false;
  size_t len = 0;
  auto read = readUpTo(**file, out, limit, /*max_record=*/0, &len, &over);
  (void)(*file)->Close();
  if (!read) return read;
  out.resize(len);
  if (over) return Failf("read {}: more than {} bytes", path, limit);
  return {};
}

KeptFile::KeptFile(std::string path, Interface* fs, size_t max_record)
    : path_(std::move(path)), fs_(fs != nullptr ? *fs : Default()), max_record_(max_record) {}

Result<std::string_view> KeptFile::Read(size_t limit, bool head) {
  if (!file_) {
    auto file = fs_.Open(path_);
    if (!file) return Fail(file.error());
    file_ = std::move(*file);
  }
  bool over = false;
  size_t len = 0;
  if (auto read = readUpTo(*file_, buf_, limit, max_record_, &len, &over); !read) {
    file_.reset();
    return Fail(read.error());
  }
  if (over) {
    if (!head) return Failf("read {}: more than {} bytes", path_, limit);
    len = limit;
  }
  return std::string_view(buf_.data(), len);
}

}  // namespace ozmo::tools::fs
