#include "logstash/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ozmo::logstash {
namespace {

std::atomic<uint64_t> open_count{0};

// Appends `n` bytes of `p` to `out` without the carriage returns.
void appendWithoutCr(std::string& out, const char* p, size_t n) {
  // For "a\rb\r" the first round appends "a" and skips two bytes, the second does the same with
  // "b", and n reaches 0.
  while (n > 0) {
    const void* cr = std::memchr(p, '\r', n);
    size_t take = cr == nullptr ? n : static_cast<size_t>(static_cast<const char*>(cr) - p);
    out.append(p, take);
    if (cr == nullptr) return;
    p += take + 1;
    n -= take + 1;
  }
}

}  // namespace

namespace internal {
uint64_t ReaderOpenCount() { return open_count.load(std::memory_order_relaxed); }
}  // namespace internal

LogFileReader::LogFileReader(std::string path, tools::UniqueFd file, int64_t offset, int64_t file_size)
    : fileFullPath_(std::move(path)),
      file_(std::move(file)),
      offset_(offset),
      fileSize_(file_size),
      readBuf_(std::make_unique<std::array<char, kReadBlockSize>>()) {}

bool LogFileReader::startsAfterLineEnd() const {
  if (offset_ == 0) return true;
  char before = 0;
  ssize_t n;
  do {
    n = ::pread(file_.get(), &before, 1, offset_ - 1);
  } while (n < 0 && errno == EINTR);
  return n != 1 || before == '\n';
}

tools::Result<std::string> LogFileReader::readLine() {
  auto line = readLineView();
  if (!line) return tools::Fail(line.error());
  return std::string(*line);
}

tools::Result<std::string_view> LogFileReader::readLineView() {
  if (cacheGiven_) {
    cacheBuf_.clear();
    cacheGiven_ = false;
  }
  while (offset_ < fileSize_) {
    if (pos_ == lastSize_) {
      pos_ = 0;
      lastSize_ = 0;
      ssize_t n;
      do {
        n = ::pread(file_.get(), readBuf_->data(), kReadBlockSize, offset_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return tools::Fail(tools::ErrnoError("read " + fileFullPath_, errno));
      if (n == 0) break;  // The file is shorter than its status said.
      lastSize_ = static_cast<size_t>(n);
    }
    const char* start = readBuf_->data() + pos_;
    size_t avail = lastSize_ - pos_;
    const void* lf = std::memchr(start, '\n', avail);
    size_t take = lf == nullptr ? avail : static_cast<size_t>(static_cast<const char*>(lf) - start);
    if (lf != nullptr && cacheBuf_.empty() && std::memchr(start, '\r', take) == nullptr) {
      pos_ += take + 1;
      offset_ += static_cast<int64_t>(take + 1);
      return std::string_view(start, take);
    }
    appendWithoutCr(cacheBuf_, start, take);
    if (lf == nullptr) {
      pos_ = lastSize_;
      offset_ += static_cast<int64_t>(take);
      continue;
    }
    pos_ += take + 1;
    offset_ += static_cast<int64_t>(take + 1);
    cacheGiven_ = true;
    return std::string_view(cacheBuf_);
  }
  return tools::Fail(tools::ErrorKind::kEndOfData, kEndOfData);
}

tools::Result<std::unique_ptr<LogFileReader>> NewFileReader(const std::string& path, const FileInfo& info,
                                                            int64_t offset) {
  // A link planted in place of a data file must not make root ship the file it names; nor is a FIFO or a
  // device read.
  tools::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return tools::Fail(tools::ErrnoError("open " + path, errno));
  open_count.fetch_add(1, std::memory_order_relaxed);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tools::Fail(tools::ErrnoError("fstat " + path, errno));
  if (!S_ISREG(st.st_mode)) return tools::Failf("open {}: not a regular file", path);
  return std::make_unique<LogFileReader>(path, std::move(fd), offset, info.size);
}

}  // namespace ozmo::logstash
