// The /proc calls of the file-system layer: their answers through the file calls, for any tree, and RealFS's
// system calls.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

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

Result<SocketList> Interface::ListSockets(const std::string& fd_dir) {
  SocketList list;
  if (struct stat dir; Stat(fd_dir, &dir) && S_ISDIR(dir.st_mode)) list.size = dir.st_size;
  auto names = ReadDirNames(fd_dir);
  if (!names) return Fail(names.error());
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

namespace {

// A Dir through the path calls of `fs`.
class PathDir final : public Dir {
 public:
  PathDir(Interface& fs, std::string root) : fs_(fs), root_(std::move(root)) {}
  Result<void> Stat(const char* rel, struct stat* st) override { return fs_.Stat(join(rel), st); }
  Result<size_t> ReadLink(const char* rel, char* buf, size_t n) override {
    auto link = fs_.ReadLink(join(rel));
    if (!link) return Fail(link.error());
    const size_t len = std::min(n, link->size());
    std::memcpy(buf, link->data(), len);
    return len;
  }
  Result<SocketList> ListSockets(const char* rel) override { return fs_.ListSockets(join(rel)); }

 private:
  std::string join(const char* rel) const { return root_ + "/" + rel; }
  Interface& fs_;
  const std::string root_;
};

bool onProc(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The sockets among the descriptors of the open descriptor directory `fd` (`path` in errors); `proc`: it is
// on a /proc, whose size of a descriptor directory is its count where not 0.
Result<SocketList> listSockets(int fd, const std::string& path, bool proc) {
  SocketList list;
  struct stat dir;
  if (::fstat(fd, &dir) == 0) list.size = dir.st_size;
  const size_t count = proc && list.size > 0 ? static_cast<size_t>(list.size) : 0;
  constexpr std::string_view kSocket = "socket:[";
  // False when there is no such descriptor (any more).
  auto look = [&](const char* name) {
    char link[64];
    ssize_t n = ::readlinkat(fd, name, link, sizeof link);
    if (n < 0 && errno == ENOENT) return false;
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return true;  // A long path: no socket.
    std::string_view text(link, static_cast<size_t>(n));
    if (!text.starts_with(kSocket) || text.back() != ']') return true;
    uint64_t inode = 0;
    bool digits = text.size() > kSocket.size() + 1;
    for (char c : text.substr(kSocket.size(), text.size() - kSocket.size() - 1)) {
      if (c < '0' || c > '9') digits = false;
      inode = inode * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) list.inodes.push_back(inode);
    return true;
  };
  // Descriptors 0, 1, ... by name while none is missing: with all `count` there, nothing else is open.
  size_t probed = 0;
  for (char name[24]; probed < count; ++probed) {
    *std::to_chars(name, name + sizeof name - 1, probed).ptr = 0;
    if (!look(name)) break;
  }
  list.entries = probed;
  if (count > 0 && probed == count) return list;
  // The rest as listed, in the same (ascending) order; those below `probed` have been read.
  auto listed = dirent::forEachEntry(
      fd, path,
      [&](const char* name, size_t len) {
        size_t number = 0;
        auto [end, ec] = std::from_chars(name, name + len, number);
        if (probed > 0 && ec == std::errc() && end == name + len && number < probed) return;
        ++list.entries;
        (void)look(name);
      },
      [&] { return count > 0 && list.entries >= count; });
  if (!listed) return Fail(listed.error());
  return list;
}

// RealFS's Dir: calls relative to the directory's descriptor.
class FdDir final : public Dir {
 public:
  FdDir(UniqueFd fd, std::string root)
      : fd_(std::move(fd)), root_(std::move(root)), proc_(onProc(fd_.get())) {}
  Result<void> Stat(const char* rel, struct stat* st) override {
    if (::fstatat(fd_.get(), rel, st, 0) != 0) return Fail(ErrnoError("stat " + join(rel), errno));
    return {};
  }
  Result<size_t> ReadLink(const char* rel, char* buf, size_t n) override {
    ssize_t got = ::readlinkat(fd_.get(), rel, buf, n);
    if (got < 0) return Fail(ErrnoError("readlink " + join(rel), errno));
    return static_cast<size_t>(got);
  }
  Result<SocketList> ListSockets(const char* rel) override {
    UniqueFd fd(::openat(fd_.get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return Fail(ErrnoError("open " + join(rel), errno));
    return listSockets(fd.get(), join(rel), proc_);
  }

 private:
  std::string join(const char* rel) const { return root_ + "/" + rel; }
  const UniqueFd fd_;
  const std::string root_;
  const bool proc_;
};

}  // namespace

std::unique_ptr<Dir> Interface::OpenDir(const std::string& path) {
  return std::make_unique<PathDir>(*this, path);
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

bool Interface::ForEachTcpSocket(int, const std::function<void(const TcpSocket&)>&) { return false; }

Result<size_t> RealFS::ReadInto(const std::string& path, char* buf, size_t n) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
  }
}

Result<SocketList> RealFS::ListSockets(const std::string& fd_dir) {
  UniqueFd fd(::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open " + fd_dir, errno));
  return listSockets(fd.get(), fd_dir, onProc(fd.get()));
}

std::unique_ptr<Dir> RealFS::OpenDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Interface::OpenDir(path);
  return std::make_unique<FdDir>(std::move(fd), path);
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

bool RealFS::ForEachTcpSocket(int family, const std::function<void(const TcpSocket&)>& fn) {
  if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) return false;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return false;
  // States 0 to 11: those the tables show, without request and bound-only sockets.
  constexpr uint32_t kStates = 0xFFF;
  // Both families come from the older request only, whose dump leaves the family open.
  const uint16_t type = family == AF_UNSPEC ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
  union {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } v2;
    struct {
      nlmsghdr header;
      inet_diag_req request;
    } both;
  } message{};
  size_t size = 0;
  if (family == AF_UNSPEC) {
    size = sizeof message.both;
    message.both.request.idiag_family = AF_INET;
    message.both.request.idiag_states = kStates;
  } else {
    size = sizeof message.v2;
    message.v2.request.sdiag_family = static_cast<uint8_t>(family);
    message.v2.request.sdiag_protocol = IPPROTO_TCP;
    message.v2.request.idiag_states = kStates;
  }
  // The header is where both requests have it.
  nlmsghdr& header = message.v2.header;
  header.nlmsg_len = static_cast<uint32_t>(size);
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(size)) {
    return false;
  }
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    // MSG_TRUNC: the length of the whole datagram, to tell one that did not fit (the kernel keeps them
    // within 32 KiB).
    ssize_t got = ::recv(fd.get(), buf, sizeof buf, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<size_t>(got) > sizeof buf) return false;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type != type) return false;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (family != AF_UNSPEC ? m->idiag_family != family
                              : m->idiag_family != AF_INET && m->idiag_family != AF_INET6) {
        continue;
      }
      const size_t addressBytes = m->idiag_family == AF_INET ? 4 : 16;
      TcpSocket s;
      s.family = m->idiag_family;
      s.state = m->idiag_state;
      std::memcpy(s.local.data(), m->id.idiag_src, addressBytes);
      std::memcpy(s.remote.data(), m->id.idiag_dst, addressBytes);
      s.local_port = ntohs(m->id.idiag_sport);
      s.remote_port = ntohs(m->id.idiag_dport);
      s.inode = m->idiag_inode;
      fn(s);
    }
  }
}

}  // namespace ozmo::tools::fs
