// Buffered reading of a byte stream for the message decoder. A ByteSource is the stream (a connection, or
// a string in tests and fuzzing); BufferedReader batches its small reads into few source reads.
//
// End of stream: a source reports it as the error kEof ("EOF"). ReadFull passes it on as "EOF" when the
// stream ended before the first byte of the request and as kUnexpectedEof ("unexpected EOF") when it ended
// part-way, so a peer that closes between messages is told apart from a message cut inside a field.
//
// Neither class is safe for concurrent use; a connection has one reader task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/result.h"

namespace ozmo::gateway {

inline constexpr std::string_view kEof = "EOF";
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
// A read that delivered nothing and reported no error.
inline constexpr std::string_view kReadLessThanZero = "read bytes less than 0";

// True when `error` is the end-of-stream error of a source.
bool IsEof(const tools::Error& error);

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` (> 0) bytes into `buf` and returns how many came; 0 without an error is allowed.
  // The end of the stream is the error kEof.
  virtual tools::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Serves a string, at most `max_chunk` bytes per read, then kEof.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t max_chunk = SIZE_MAX);
  tools::Result<size_t> Read(char* buf, size_t n) override;

 private:
  const std::string data_;
  const size_t max_chunk_;
  size_t pos_ = 0;
};

class BufferedReader {
 public:
  static constexpr size_t kDefaultBufferSize = 4096;

  // `source` must remain live while the reader is in use.
  explicit BufferedReader(ByteSource* source, size_t buffer_size = kDefaultBufferSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // At most one source read: buffered bytes first; a request at least as large as the buffer goes straight
  // to the source when nothing is buffered. May return 0 when the source returned 0.
  tools::Result<size_t> Read(char* buf, size_t n);
  // Exactly `n` bytes, or an error: the source's, "EOF"/"unexpected EOF" as above, or kReadLessThanZero.
  tools::Result<void> ReadFull(char* buf, size_t n);
  // One byte with one read: the source's error, "EOF", or kReadLessThanZero.
  tools::Result<uint8_t> ReadByte();

 private:
  ByteSource* const source_;
  const size_t size_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // Unread bytes are buf_[begin_, end_).
  size_t end_ = 0;
};

}  // namespace ozmo::gateway
