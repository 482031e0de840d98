// A thin layer over the file-system calls that /proc readers make, so the whole layer can be swapped (tests
// put a fake in front of a fixture tree). Adds one call of its own: a count of directory entries that does
// not build their names.
//
// Thread-safety: the real implementation has no state and may be used from any thread at once. The
// process-wide instance is replaced only at initialisation, before any reader runs.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // The status of `path`, symbolic links followed.
  virtual Result<void> Stat(const std::string& path, struct stat* st) = 0;
};

// The implementation on the operating system.
class RealFS : public Interface {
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
  Result<void> Stat(const std::string& path, struct stat* st) override;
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

// The descriptors of a process's descriptor directory (/proc/<pid>/fd) that are sockets, read from the
// operating system directly (no Interface): each entry's link text read relative to the directory, which
// spares the kernel resolving a full path and the target's status per descriptor. `entries` is the number of
// descriptors listed; one closed while being looked at is left out. With `expected` set (the count the
// directory's size gave), the listing ends once that many are listed, sparing the read that finds the end.
struct SocketList {
  size_t entries = 0;
  std::vector<uint64_t> inodes;
};
Result<SocketList> ListSockets(const std::string& fd_dir, size_t expected = 0);

// The target of a symbolic link (up to 256 bytes), from the operating system directly.
Result<std::string> ReadLink(const std::string& path);

// A kernel table of records no longer than `max_record` bytes (/proc/net/tcp and the like), read from the
// operating system directly and handed to `text` in pieces that end at line ends (but for a last line
// without one), so that no copy of the whole table is built. The last read, which would only return 0, is
// spared: the kernel fills each read of such a table from a buffer of at least a page, so a read that left
// room for another record has reached the end. That last read costs the tcp tables a second walk of the
// whole connection hash, whatever the namespace holds.
Result<void> ReadProcTable(const std::string& path, size_t max_record,
                           const std::function<void(std::string_view)>& text);

// Whether `proc_root` is a /proc whose descriptor directories (<pid>/fd) report the number of open
// descriptors as their size (Linux 6.2 and later), told by this process's own.
bool CountsDescriptors(const std::string& proc_root);

// Counts the records of one buffer of raw 64-bit directory records (as getdents64 fills it) whose inode
// number is not 0; a record longer than the bytes left ends the walk.
int64_t CountDirRecords(const char* buf, size_t len);

}  // namespace ozmo::tools::fs
