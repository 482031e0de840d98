#include "gateway/bufio.h"

#include <algorithm>
#include <cstring>

namespace ozmo::gateway {

bool IsEof(const tools::Error& error) { return error.Is(tools::ErrorKind::kEndOfData); }

StringSource::StringSource(std::string data, size_t max_chunk)
    : data_(std::move(data)), max_chunk_(std::max<size_t>(max_chunk, 1)) {}

tools::Result<size_t> StringSource::Read(char* buf, size_t n) {
  if (pos_ >= data_.size()) return tools::Fail(tools::ErrorKind::kEndOfData, kEof);
  const size_t count = std::min({n, max_chunk_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

BufferedReader::BufferedReader(ByteSource* source, size_t buffer_size)
    : source_(source), size_(std::max<size_t>(buffer_size, 16)), buf_(new char[size_]) {}

tools::Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Refills only when empty: with 3 bytes buffered, a request for 10 returns 3 without touching
  // the source.
  if (begin_ == end_) {
    // Large reads skip the copy through the buffer.
    if (n >= size_) return source_->Read(buf, n);
    begin_ = end_ = 0;
    auto got = source_->Read(buf_.get(), size_);
    if (!got) return got;
    // Keeps end_ inside the buffer even if the source reports more than it was asked for.
    end_ = std::min(*got, size_);
    if (end_ == 0) return size_t{0};
  }
  const size_t count = std::min(n, end_ - begin_);
  std::memcpy(buf, buf_.get() + begin_, count);
  begin_ += count;
  return count;
}

tools::Result<void> BufferedReader::ReadFull(char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = Read(buf + done, n - done);
    if (!got) {
      // If the data ends after 4 of 10 bytes the error is kUnexpectedEof; before the first byte,
      // kEof passes through unchanged.
      if (done > 0 && IsEof(got.error())) return tools::Fail(std::string(kUnexpectedEof));
      return tools::Fail(got.error());
    }
    // Without this a source that keeps returning zero would loop here forever.
    if (*got == 0) return tools::Fail(std::string(kReadLessThanZero));
    done += *got;
  }
  return {};
}

tools::Result<uint8_t> BufferedReader::ReadByte() {
  char c;
  auto got = Read(&c, 1);
  if (!got) return tools::Fail(got.error());
  if (*got == 0) return tools::Fail(std::string(kReadLessThanZero));
  return static_cast<uint8_t>(c);
}

}  // namespace ozmo::gateway
