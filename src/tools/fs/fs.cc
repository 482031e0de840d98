#include "tools/fs/fs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "tools/fd.h"
#include "tools/fs/dirent.h"

namespace ozmo::tools::fs {

namespace {

constexpr size_t kDirentBufferSize = 4096;

class PosixFile final : public File {
 public:
  PosixFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~PosixFile() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!fd_) return Failf("read {}: file already closed", path_);
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(ErrnoError("read " + path_, errno));
    }
  }

  Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) override {
    if (!fd_) return Failf("read {}: file already closed", path_);
    for (;;) {
      ssize_t got = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(ErrnoError("read " + path_, errno));
    }
  }

  Result<size_t> Write(std::string_view data) override {
    if (!fd_) return Failf("write {}: file already closed", path_);
    ssize_t put = ::write(fd_.get(), data.data(), data.size());
    if (put < 0) return Fail(ErrnoError("write " + path_, errno));
    return static_cast<size_t>(put);
  }

  Result<void> Close() override {
    if (!fd_) return {};
    // Closed here rather than by the owner, so that a failed close is reported.
    if (::close(fd_.release()) != 0) return Fail(ErrnoError("close " + path_, errno));
    return {};
  }

 private:
  UniqueFd fd_;
  const std::string path_;
};

RealFS& realInstance() {
  static RealFS instance;
  return instance;
}

std::atomic<Interface*> current{nullptr};

}  // namespace

int64_t CountDirRecords(const char* buf, size_t len) {
  int64_t count = 0;
  size_t pos = 0;
  while (len - pos >= dirent::kRecHeader) {
    uint16_t reclen;
    std::memcpy(&reclen, buf + pos + dirent::kRecLenOffset, sizeof reclen);
    // A zero length would never advance; both it and an overlong one mean the rest is not a record.
    if (reclen == 0 || reclen > len - pos) break;
    uint64_t ino;
    std::memcpy(&ino, buf + pos, sizeof ino);
    if (ino != 0) ++count;
    pos += reclen;
  }
  return count;
}

Result<void> TreeFS::Lstat(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return Fail(ErrnoError("lstat " + path, errno));
  return {};
}

Result<void> TreeFS::Stat(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return Fail(ErrnoError("stat " + path, errno));
  return {};
}

Result<std::unique_ptr<File>> TreeFS::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  return std::unique_ptr<File>(new PosixFile(std::move(fd), path));
}

Result<std::string> TreeFS::ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path, errno));
  // No fstat for a size hint: /proc files, the common case, report 0. Reads go to the stack until the file
  // proves longer than two of them, so a small file costs one exact-size string (no zero-filled 4 KiB, no
  // spare capacity kept by callers that hold the text); a longer one is read in reads that double, as a
  // kernel table is regenerated in part on every read.
  auto readSome = [&](char* buf, size_t n) -> ssize_t {
    for (;;) {
      ssize_t got = ::read(fd.get(), buf, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  char buf[4096];
  std::string out;
  for (int i = 0; i < 2; ++i) {
    ssize_t got = readSome(buf, sizeof buf);
    if (got < 0) return Fail(ErrnoError("read " + path, errno));
    if (got == 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
  size_t have = out.size();
  for (;;) {
    if (have == out.size()) out.resize(std::max<size_t>(out.size() * 2, 16384));
    ssize_t got = readSome(out.data() + have, out.size() - have);
    if (got < 0) return Fail(ErrnoError("read " + path, errno));
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  out.resize(have);
  return out;
}

Result<std::vector<std::string>> TreeFS::ReadDirNames(const std::string& path) {
  // Raw records straight from the descriptor: opendir would add a status call per directory, which shows
  // when every process's descriptor directory is listed each cycle.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path, errno));
  std::vector<std::string> names;
  auto listed =
      dirent::forEachEntry(fd.get(), path, [&](const char* name, size_t n) { names.emplace_back(name, n); });
  if (!listed) return Fail(listed.error());
  return names;
}

Result<std::vector<DirEntry>> TreeFS::ReadDir(const std::string& path) {
  auto names = ReadDirNames(path);
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());
  std::vector<DirEntry> entries;
  entries.reserve(names->size());
  for (auto& name : *names) {
    DirEntry e{std::move(name), {}};
    // An entry removed since the listing is left out, as a later listing would not show it.
    std::string full = path + "/" + e.name;
    if (::lstat(full.c_str(), &e.info) != 0) {
      if (errno == ENOENT) continue;
      return Fail(ErrnoError("lstat " + full, errno));
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<int64_t> TreeFS::ReadDirCount(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path, errno));
  // Since Linux 6.2 a process's /proc/<pid>/fd reports its number of descriptors as its size, which spares
  // the kernel building an entry for every descriptor. The open above has made the same permission check
  // a listing would; older kernels report 0 and are listed.
  if (path.ends_with("/fd")) {
    struct statfs fs;
    struct stat st;
    if (::fstatfs(fd.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC && ::fstat(fd.get(), &st) == 0 &&
        st.st_size > 0) {
      return static_cast<int64_t>(st.st_size);
    }
  }
  alignas(8) char buf[kDirentBufferSize];
  int64_t total = 0;
  for (;;) {
    long got = ::syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failf("ReadDirent() failed: {}", std::strerror(errno));
    }
    if (got == 0) break;
    total += CountDirRecords(buf, static_cast<size_t>(got));
  }
  return std::max<int64_t>(total - 2, 0);  // "." and "..".
}

Result<std::string> TreeFS::ReadLink(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(ErrnoError("readlink " + path, errno));
  return std::string(buf, static_cast<size_t>(n));
}

Interface& Default() {
  Interface* fs = current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : realInstance();
}

Interface* SetDefault(Interface* next) {
  Interface* prev = current.exchange(next, std::memory_order_acq_rel);
  return prev != nullptr ? prev : &realInstance();
}

Result<std::unique_ptr<File>> Open(const std::string& path) { return Default().Open(path); }
Result<void> Stat(const std::string& path, struct stat* st) { return Default().Stat(path, st); }
Result<std::string> ReadFile(const std::string& path) { return Default().ReadFile(path); }
Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  return Default().ReadDirNames(path);
}
Result<int64_t> ReadDirCount(const std::string& path) { return Default().ReadDirCount(path); }
Result<std::string> ReadLink(const std::string& path) { return Default().ReadLink(path); }
Result<SocketList> ListSockets(const std::string& fd_dir) { return Default().ListSockets(fd_dir); }
Result<void> ReadProcTable(const std::string& path, size_t max_record,
                           const std::function<void(std::string_view)>& text) {
  return Default().ReadProcTable(path, max_record, text);
}
bool CountsDescriptors(const std::string& proc_root) { return Default().CountsDescriptors(proc_root); }

}  // namespace ozmo::tools::fs
