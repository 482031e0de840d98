// Bounded whole-file reads through the file-system seam: one-off reads into a reused buffer, and a kernel
// file that is kept open and read again every cycle.
//
// Thread-safety: ReadWhole is safe from any thread; a KeptFile is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tools/fs/fs.h"
#include "tools/result.h"

namespace ozmo::tools::fs {

inline constexpr size_t kReadLimit = 1 << 22;

// Reads the whole file at `path` through `fs` into `out`, reusing its room, opening and closing it. More
// than `limit` bytes is the error "read <path>: more than <limit> bytes".
Result<void> ReadWhole(Interface& fs, const std::string& path, std::string& out, size_t limit = kReadLimit);

// A kernel file sampled every cycle. The file is kept open between reads: a read from offset 0 gives the
// kernel's current content, and kernel files are never replaced, so each cycle saves an open and a close.
// After a failed open or read the next read opens the path again.
class KeptFile {
 public:
  // `fs` (null: Default()) must outlive the file. `max_record` 0: a read ends at a read that returns 0
  // bytes. Otherwise no record of the file is longer: the kernel fills each read of its texts from a buffer
  // of at least a page and stops short only at the end or before a record that would not fit (a text made
  // in one piece, such as /proc/meminfo, and a regular file stop short only at the end), so a read that came
  // back short with room in its page for one more record has reached the end, and the read that would
  // return 0 is spared.
  explicit KeptFile(std::string path, Interface* fs = nullptr, size_t max_record = 0);
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  const std::string& path() const { return path_; }
  // The current content, valid until the next read. With `head` at most the first `limit` bytes;
  // otherwise more than `limit` bytes is an error.
  Result<std::string_view> Read(size_t limit = kReadLimit, bool head = false);

 private:
  const std::string path_;
  Interface& fs_;
  const size_t max_record_;
  std::unique_ptr<File> file_;  // Null until opened, and after a failure.
  std::string buf_;             // Room for the reads, all of its size; the content is its start.
};

}  // namespace ozmo::tools::fs
