#include "tools/fs/fs.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "tools/fd.h"

namespace ozmo::tools::fs {

namespace {

// Raw directory records: inode (8 bytes), next offset (8), record length (2), type (1), name.
constexpr size_t kDirentBufferSize = 4096;
constexpr size_t kDirentNamesBufferSize = 32768;
constexpr size_t kRecLenOffset = 16;
constexpr size_t kRecHeader = 19;
constexpr long kProcSuperMagic = 0x9fa0;

bool isDots(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Calls `fn(name, length)` for every live entry of the open directory `fd` but "." and "..", from raw
// getdents64 records, until the records run out or `enough()` holds after a read; `path` names the
// directory in errors.
template <class Fn, class Enough = bool (*)()>
Result<void> forEachEntry(
    int fd, const std::string& path, Fn fn, Enough enough = [] { return false; }) {
  alignas(8) char buf[kDirentNamesBufferSize];
  for (;;) {
    long got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("readdirent " + path, errno));
    }
    if (got == 0) return {};
    const size_t len = static_cast<size_t>(got);
    for (size_t pos = 0; len - pos >= kRecHeader;) {
      uint16_t reclen;
      std::memcpy(&reclen, buf + pos + kRecLenOffset, sizeof reclen);
      if (reclen <= kRecHeader || reclen > len - pos) break;
      uint64_t ino;
      std::memcpy(&ino, buf + pos, sizeof ino);
      const char* name = buf + pos + kRecHeader;
      if (ino != 0 && !isDots(name)) fn(name, ::strnlen(name, reclen - kRecHeader));
      pos += reclen;
    }
    if (enough()) return {};
  }
}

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
  while (len - pos >= kRecHeader) {
    uint16_t reclen;
    std::memcpy(&reclen, buf + pos + kRecLenOffset, sizeof reclen);
    // A zero length would never advance; both it and an overlong one mean the rest is not a record.
    if (reclen == 0 || reclen > len - pos) break;
    uint64_t ino;
    std::memcpy(&ino, buf + pos, sizeof ino);
    if (ino != 0) ++count;
    pos += reclen;
  }
  return count;
}

Result<void> RealFS::Lstat(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return Fail(ErrnoError("lstat " + path, errno));
  return {};
}

Result<void> RealFS::Stat(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return Fail(ErrnoError("stat " + path, errno));
  return {};
}

Result<std::unique_ptr<File>> RealFS::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  return std::unique_ptr<File>(new PosixFile(std::move(fd), path));
}

Result<std::string> RealFS::ReadFile(const std::string& path) {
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

Result<std::vector<std::string>> RealFS::ReadDirNames(const std::string& path) {
  // Raw records straight from the descriptor: opendir would add a status call per directory, which shows
  // when every process's descriptor directory is listed each cycle.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path, errno));
  std::vector<std::string> names;
  auto listed =
      forEachEntry(fd.get(), path, [&](const char* name, size_t n) { names.emplace_back(name, n); });
  if (!listed) return Fail(listed.error());
  return names;
}

Result<std::vector<DirEntry>> RealFS::ReadDir(const std::string& path) {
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

Result<int64_t> RealFS::ReadDirCount(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path, errno));
  // Since Linux 6.2 a process's /proc/<pid>/fd reports its number of descriptors as its size, which spares
  // the kernel building an entry for every descriptor. The open above has made the same permission check
  // a listing would; older kernels report 0 and are listed.
  if (path.ends_with("/fd")) {
    struct statfs fs;
    struct stat st;
    if (::fstatfs(fd.get(), &fs) == 0 && fs.f_type == kProcSuperMagic && ::fstat(fd.get(), &st) == 0 &&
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

Result<SocketList> ListSockets(const std::string& fd_dir, size_t expected) {
  UniqueFd fd(::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + fd_dir, errno));
  SocketList list;
  constexpr std::string_view kSocket = "socket:[";
  auto listed = forEachEntry(
      fd.get(), fd_dir,
      [&](const char* name, size_t) {
        ++list.entries;
        char link[64];
        ssize_t n = ::readlinkat(fd.get(), name, link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return;  // Gone, or a long path: no socket.
        std::string_view text(link, static_cast<size_t>(n));
        if (!text.starts_with(kSocket) || text.back() != ']') return;
        uint64_t inode = 0;
        bool digits = text.size() > kSocket.size() + 1;
        for (char c : text.substr(kSocket.size(), text.size() - kSocket.size() - 1)) {
          if (c < '0' || c > '9') digits = false;
          inode = inode * 10 + static_cast<uint64_t>(c - '0');
        }
        if (digits) list.inodes.push_back(inode);
      },
      [&] { return expected > 0 && list.entries >= expected; });
  if (!listed) return Fail(listed.error());
  return list;
}

Result<std::string> ReadLink(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(ErrnoError("readlink " + path, errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<void> ReadProcTable(const std::string& path, size_t max_record,
                           const std::function<void(std::string_view)>& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path, errno));
  constexpr size_t kPage = 4096;
  char buf[4 * kPage];
  size_t carry = 0;  // The start of a line whose end is still to come.
  for (;;) {
    ssize_t got = ::read(fd.get(), buf + carry, sizeof buf - carry);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    const size_t have = carry + static_cast<size_t>(got);
    const bool end = got == 0 || static_cast<size_t>(got) + max_record <= kPage;
    size_t upto = std::string_view(buf, have).rfind('\n');
    upto = upto == std::string_view::npos ? 0 : upto + 1;
    // A line too long to finish in the buffer is handed on as it is.
    if (end || sizeof buf - have < kPage) upto = have;
    if (upto > 0) text(std::string_view(buf, upto));
    carry = have - upto;
    std::memmove(buf, buf + upto, carry);
    if (end) return {};
  }
}

bool CountsDescriptors(const std::string& proc_root) {
  struct statfs fs;
  struct stat st;
  return ::statfs(proc_root.c_str(), &fs) == 0 && fs.f_type == kProcSuperMagic &&
         ::stat((proc_root + "/self/fd").c_str(), &st) == 0 && st.st_size > 0;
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

}  // namespace ozmo::tools::fs
