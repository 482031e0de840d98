// The /proc calls of the file-system layer: their answers through the file calls, for any tree, and RealFS's
// system calls.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/fd.h"
#include "tools/fs/dirent.h"
#include "tools/fs/fs.h"
#include "tools/log.h"

namespace ozmo::tools::fs {

Result<size_t> Interface::ReadInto(const std::string& path, char* buf, size_t n) {
  auto file = Open(path);
  if (!file) return Fail(file.error());
  size_t have = 0;
  while (have < n) {
    auto got = (*file)->Read(buf + have, n - have);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

Result<SocketList> Interface::ListSockets(const std::string& fd_dir, size_t) {
  auto names = ReadDirNames(fd_dir);
  if (!names) return Fail(names.error());
  SocketList list;
  list.entries = names->size();
  std::string path = fd_dir + "/";
  const size_t base = path.size();
  for (const std::string& name : *names) {
    path.resize(base);
    path.append(name);
    struct stat st;
    if (auto r = Stat(path, &st); !r) {
      log::Debug("stat file[{}] wrong\n", path);
      continue;
    }
    if ((st.st_mode & S_IFMT) == S_IFSOCK) list.inodes.push_back(st.st_ino);
  }
  return list;
}

Result<void> Interface::ReadProcTable(const std::string& path, size_t,
                                      const std::function<void(std::string_view)>& text) {
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  if (!content->empty()) text(*content);
  return {};
}

Result<UniqueFd> Interface::WatchChanges(const std::string& path) {
  // A file of a tree never tells of its changes.
  auto file = Open(path);
  if (!file) return Fail(file.error());
  return UniqueFd();
}

bool Interface::CountsDescriptors(const std::string&) { return false; }

bool Interface::IsOwnProc(const std::string&) { return false; }

Result<std::optional<uint64_t>> Interface::OpenFilesLimit(int64_t) { return std::nullopt; }

Result<size_t> RealFS::ReadInto(const std::string& path, char* buf, size_t n) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
  }
}

Result<SocketList> RealFS::ListSockets(const std::string& fd_dir, size_t expected) {
  UniqueFd fd(::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + fd_dir, errno));
  SocketList list;
  constexpr std::string_view kSocket = "socket:[";
  auto listed = dirent::forEachEntry(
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

Result<void> RealFS::ReadProcTable(const std::string& path, size_t max_record,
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

Result<UniqueFd> RealFS::WatchChanges(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  struct statfs fs {};
  if (::fstatfs(fd.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return fd;
  return UniqueFd();
}

bool RealFS::CountsDescriptors(const std::string& proc_root) {
  struct statfs fs;
  struct stat st;
  return ::statfs(proc_root.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC &&
         ::stat((proc_root + "/self/fd").c_str(), &st) == 0 && st.st_size > 0;
}

bool RealFS::IsOwnProc(const std::string& proc_root) {
  char self[32];
  const std::string path = proc_root + "/self";
  ssize_t n = ::readlink(path.c_str(), self, sizeof self);
  return n > 0 && std::string_view(self, static_cast<size_t>(n)) == std::to_string(::getpid());
}

Result<std::optional<uint64_t>> RealFS::OpenFilesLimit(int64_t pid) {
  // The limits file is text the kernel formats for 16 limits; the call hands over the one wanted.
  struct rlimit limit;
  if (::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &limit) == 0) {
    return limit.rlim_cur == RLIM_INFINITY ? uint64_t{0} : static_cast<uint64_t>(limit.rlim_cur);
  }
  if (errno == ESRCH) return Fail(ErrnoError(fmt::format("prlimit {}", pid), errno));
  // Not permitted (another user's process, without the capability): the file is readable by anyone.
  return std::nullopt;
}

}  // namespace ozmo::tools::fs
