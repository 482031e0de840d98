// A thin layer over the file-system calls that /proc readers make, so the whole layer can be swapped (tests
// put a tree of ordinary files in front of /proc). Besides the file calls it has the calls that /proc readers
// take shortcuts through on the real /proc: one read of a short kernel text into the caller's buffer, the
// socket descriptors of a process, a kernel table in pieces, a watch for changes of a kernel table, and what
// system calls tell of the agent's own processes. Every implementation answers them: the real one with
// system calls straight on /proc, any other through its file calls, so that a reader never asks which one
// it has.
//
// Thread-safety: the implementations here have no state and may be used from any thread at once; so may a
// Dir, whose only state is its descriptor. The process-wide instance is replaced only at initialisation,
// before any reader runs.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fd.h"
#include "tools/result.h"

namespace ozmo::tools::fs {

// An open file. Closing twice is harmless; the destructor closes.
class File {
 public:
  virtual ~File() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the file.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Up to `n` bytes from `offset` into `buf`, leaving the file position alone; 0 at the end of the file.
  [[nodiscard]] virtual Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) = 0;
  [[nodiscard]] virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Result<void> Close() = 0;
};

struct DirEntry {
  std::string name;
  struct stat info;  // Of the entry itself, symbolic links not followed.
};

// The sockets among a process's descriptors. `entries` is the number of descriptors listed; `size` the
// directory's size as the listing found it (the descriptor count on a /proc that reports it), 0 when not
// told.
struct SocketList {
  size_t entries = 0;
  int64_t size = 0;
  std::vector<uint64_t> inodes;
};

// A directory whose entries are reached by paths relative to it (`rel`, without a leading '/'), answering as
// the interface's calls of the same names do for <dir>/<rel>, errors naming that path. RealFS's keeps the
// directory open, so that a call walks only `rel`: below /proc, neither /proc's own lookup nor the crossing
// into its mount, which a /proc reader would otherwise pay on every call of a cycle.
class Dir {
 public:
  virtual ~Dir() = default;
  virtual Result<void> Stat(const char* rel, struct stat* st) = 0;
  // The link's text into `buf` (up to `n` bytes): its length.
  virtual Result<size_t> ReadLink(const char* rel, char* buf, size_t n) = 0;
  virtual Result<SocketList> ListSockets(const char* rel) = 0;
};

// A TCP socket as the kernel's socket diagnostics tell it. Addresses in network byte order, the first 4
// bytes for IPv4.
struct TcpSocket {
  int family = 0;  // AF_INET or AF_INET6.
  unsigned state = 0;
  std::array<uint8_t, 16> local{};
  std::array<uint8_t, 16> remote{};
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  uint64_t inode = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // The status of `path` itself, a symbolic link not followed.
  virtual Result<void> Lstat(const std::string& path, struct stat* st) = 0;
  // Opens the file read-only.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // The entries with their status, sorted by name, without "." and "..".
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // The number of entries without "." and "..".
  virtual Result<int64_t> ReadDirCount(const std::string& path) = 0;
  // The entry names in directory order, without "." and "..".
  virtual Result<std::vector<std::string>> ReadDirNames(const std::string& path) = 0;
  // The whole content; /proc files, whose size reads as 0, are read to their end.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The target of a symbolic link (up to 256 bytes).
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // The status of `path`, symbolic links followed.
  virtual Result<void> Stat(const std::string& path, struct stat* st) = 0;

  // The calls below have answers through the file calls above; RealFS answers them from the system.

  // The start of `path`, up to `n` bytes, into `buf`: the number of bytes, `n` when the file may hold more.
  virtual Result<size_t> ReadInto(const std::string& path, char* buf, size_t n);
  // The descriptors of a process's descriptor directory (<proc>/<pid>/fd) that are sockets; one closed while
  // being looked at is left out. Where the directory's size gives the count, the listing may end once that
  // many are listed.
  virtual Result<SocketList> ListSockets(const std::string& fd_dir);
  // `path` as a Dir. Any but RealFS's (and RealFS's when the directory does not open) makes its calls
  // through this interface's path calls.
  virtual std::unique_ptr<Dir> OpenDir(const std::string& path);
  // A kernel table of records no longer than `max_record` bytes (/proc/net/tcp and the like), handed to
  // `text` in pieces that end at line ends (but for a last line without one).
  virtual Result<void> ReadProcTable(const std::string& path, size_t max_record,
                                     const std::function<void(std::string_view)>& text);
  // A descriptor on `path` that poll reports ready with POLLPRI once the file has changed since it was last
  // read, for a kernel table that tells of its changes (the mount table); an empty one for any other file.
  // A failed open is an error.
  virtual Result<UniqueFd> WatchChanges(const std::string& path);
  // Whether `proc_root` is a /proc whose descriptor directories (<pid>/fd) report the number of open
  // descriptors as their size (Linux 6.2 and later).
  virtual bool CountsDescriptors(const std::string& proc_root);
  // Whether `proc_root` is the /proc of this process's own pid namespace, whose process ids system calls
  // take: there, calls such as OpenFilesLimit may stand in for a process's files.
  virtual bool IsOwnProc(const std::string& proc_root);
  // The soft limit of open files (0 for unlimited) of process `pid` of this pid namespace, by system call;
  // none when the call cannot tell (not permitted, or no system calls here): the limits file can. A process
  // that is gone is an error.
  virtual Result<std::optional<uint64_t>> OpenFilesLimit(int64_t pid);
  // The TCP sockets of `family` (AF_INET, AF_INET6, or AF_UNSPEC for both) in this process's own network
  // namespace, the same entries its tcp or tcp6 table lists, each handed to `fn`; false when no call tells
  // them here (any tree, or a refused or failed call: `fn` may have had some by then), and the table is read
  // instead.
  virtual bool ForEachTcpSocket(int family, const std::function<void(const TcpSocket&)>& fn);
};

// Any tree of files through the plain file calls of the operating system, with the /proc calls answered
// through those file calls: a tree of ordinary files standing in for /proc. A subclass that overrides a file
// call is seen by every call.
class TreeFS : public Interface {
 public:
  Result<void> Lstat(const std::string& path, struct stat* st) override;
  Result<std::unique_ptr<File>> Open(const std::string& path) override;
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  // Walks the raw directory records (getdents64) in 4096-byte reads; a failed read gives
  // "ReadDirent() failed: <reason>". A process's descriptor directory on a kernel that reports the
  // descriptor count as the directory's size is not walked.
  Result<int64_t> ReadDirCount(const std::string& path) override;
  Result<std::vector<std::string>> ReadDirNames(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Result<void> Stat(const std::string& path, struct stat* st) override;
};

// The operating system's own file system: TreeFS's file calls, and the /proc calls made as system calls
// straight on /proc.
class RealFS final : public TreeFS {
 public:
  // One read: the kernel hands out a short text (a process's stat line) whole, so the read that would
  // confirm the end is spared.
  Result<size_t> ReadInto(const std::string& path, char* buf, size_t n) override;
  // Each entry's link text read relative to the directory, which spares the kernel resolving a full path
  // and the target's status per descriptor. Where the size gives the count, descriptors 0 to count - 1 are
  // read by name while none is missing, without listing the directory (most processes' descriptors have
  // no gap), and a listing ends once that many are listed.
  Result<SocketList> ListSockets(const std::string& fd_dir) override;
  // The directory's descriptor, kept open, that each call starts from.
  std::unique_ptr<Dir> OpenDir(const std::string& path) override;
  // No copy of the whole table is built, and the last read, which would only return 0, is spared: the
  // kernel fills each read of such a table from a buffer of at least a page, so a read that left room for
  // another record has reached the end. That last read costs the tcp tables a second walk of the whole
  // connection hash, whatever the namespace holds.
  Result<void> ReadProcTable(const std::string& path, size_t max_record,
                             const std::function<void(std::string_view)>& text) override;
  Result<UniqueFd> WatchChanges(const std::string& path) override;
  // Told by this process's own descriptor directory.
  bool CountsDescriptors(const std::string& proc_root) override;
  // Told by <proc_root>/self.
  bool IsOwnProc(const std::string& proc_root) override;
  // prlimit.
  Result<std::optional<uint64_t>> OpenFilesLimit(int64_t pid) override;
  // A socket diagnostics dump over netlink: the kernel skips the empty buckets of its connection hash far
  // faster than it fills the text table, which costs a few milliseconds a read on a large host. Both
  // families take one walk of the hash, which every network namespace shares, instead of one each.
  bool ForEachTcpSocket(int family, const std::function<void(const TcpSocket&)>& fn) override;
};

// The process-wide instance, a RealFS unless replaced.
Interface& Default();
// Replaces the process-wide instance and returns the previous one; `next` must outlive its use, null
// restores the RealFS. Only for initialisation, before any reader runs.
Interface* SetDefault(Interface* next);

// The package-level calls; each forwards to Default().
Result<std::unique_ptr<File>> Open(const std::string& path);
Result<void> Stat(const std::string& path, struct stat* st);
Result<std::string> ReadFile(const std::string& path);
Result<std::vector<std::string>> ReadDirNames(const std::string& path);
Result<int64_t> ReadDirCount(const std::string& path);
Result<std::string> ReadLink(const std::string& path);
Result<SocketList> ListSockets(const std::string& fd_dir);
Result<void> ReadProcTable(const std::string& path, size_t max_record,
                           const std::function<void(std::string_view)>& text);
bool CountsDescriptors(const std::string& proc_root);

// Counts the records of one buffer of raw 64-bit directory records (as getdents64 fills it) whose inode
// number is not 0; a record longer than the bytes left ends the walk.
int64_t CountDirRecords(const char* buf, size_t len);

}  // namespace ozmo::tools::fs
