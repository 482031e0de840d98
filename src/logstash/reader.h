// The line reader of one watcher pass: complete lines of a file from a byte offset up to the size the check
// pass saw, read in fixed blocks with positional reads. One reader per pass, used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logstash/inode.h"
#include "tools/fd.h"
#include "tools/result.h"

namespace ozmo::logstash {

inline constexpr size_t kReadBlockSize = 8192;
// The error readLine gives at the end of the data.
inline constexpr std::string_view kEndOfData = "EOF";

inline bool IsEndOfData(const tools::Error& e) { return e.Is(tools::ErrorKind::kEndOfData); }

class LogFileReader {
 public:
  LogFileReader(std::string path, tools::UniqueFd file, int64_t offset, int64_t file_size);
  LogFileReader(const LogFileReader&) = delete;
  LogFileReader& operator=(const LogFileReader&) = delete;

  // The next complete line, without its line feed and without any carriage return. kEndOfData once
  // `offset` has reached the size given at creation (a line begun below it is still finished from the
  // block in hand), or when the file turns out shorter; bytes of an unfinished line are not returned. A
  // read error is returned unchanged.
  tools::Result<std::string> readLine();
  // readLine without a copy: the line stays valid until the next call or the reader's end. A line that
  // lies within one block and has no carriage return is seen in the block itself.
  tools::Result<std::string_view> readLineView();

  // Bytes from the start of the file up to the next byte to take: just past the last line returned.
  int64_t offset() const { return offset_; }

  // Whether the start offset still follows a line feed, as every committed offset does: false when the
  // file was cut and written again past it (a copy-and-truncate rotation), so that reading from it would
  // start in the middle of a line. Call before the first readLine; a failed read counts as true (the
  // read error comes with readLine).
  bool startsAfterLineEnd() const;
  // Reads from the start of the file instead. Before the first readLine only.
  void rewind() { offset_ = 0; }

 private:
  const std::string fileFullPath_;
  const tools::UniqueFd file_;
  int64_t offset_;
  const int64_t fileSize_;
  size_t pos_ = 0;
  size_t lastSize_ = 0;
  std::string cacheBuf_;
  bool cacheGiven_ = false;  // cacheBuf_ holds the line readLineView gave last.
  std::unique_ptr<std::array<char, kReadBlockSize>> readBuf_;
};

// Opens `path` read-only for a pass from `offset` to `info.size`, without following a link at `path`.
// Errors: the open error; "open <path>: not a regular file".
tools::Result<std::unique_ptr<LogFileReader>> NewFileReader(const std::string& path, const FileInfo& info,
                                                            int64_t offset);

namespace internal {
// How many files NewFileReader has opened in this process; lets tests prove a pass opened nothing.
uint64_t ReaderOpenCount();
}  // namespace internal

}  // namespace ozmo::logstash
