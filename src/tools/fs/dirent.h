// Raw directory records (getdents64) walked straight from a directory's descriptor, without opendir's
// status call or a listing built first. Internal to tools/fs.
//
// Thread-safety: no state; a walk uses only its own buffer and descriptor.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tools/result.h"

namespace ozmo::tools::fs::dirent {

// A record: inode (8 bytes), next offset (8), record length (2), type (1), name.
inline constexpr size_t kRecLenOffset = 16;
inline constexpr size_t kRecHeader = 19;
inline constexpr size_t kNamesBufferSize = 32768;

inline bool isDots(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Calls `fn(name, length)` for every live entry of the open directory `fd` but "." and "..", until the
// records run out or `enough()` holds after a read; `path` names the directory in errors.
template <class Fn, class Enough = bool (*)()>
Result<void> forEachEntry(
    int fd, const std::string& path, Fn fn, Enough enough = [] { return false; }) {
  alignas(8) char buf[kNamesBufferSize];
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

}  // namespace ozmo::tools::fs::dirent
