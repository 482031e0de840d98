#include "gateway/stream.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ozmo::gateway {

namespace {

using Kind = StreamStep::Kind;

class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}

  // One system call per read; a shutdown of the socket (Close) wakes it.
  StreamStep Read(char* buf, size_t n) override {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return StreamStep{Kind::kDone, static_cast<size_t>(r)};
    if (r == 0) return StreamStep{Kind::kEof};
    // An interrupted read is called again once the socket is readable.
    if (errno == EINTR) return StreamStep{Kind::kWantRead};
    return StreamStep{Kind::kSysError, 0, errno, {}};
  }

  StreamStep Write(const char* data, size_t n) override {
    const ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return StreamStep{Kind::kDone, static_cast<size_t>(r)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return StreamStep{Kind::kWantWrite};
    return StreamStep{Kind::kSysError, 0, errno, {}};
  }

  bool KeepsUnsentRecords() const override { return false; }
  bool Failed() override { return false; }
  void Shutdown() override {}

 private:
  const int fd_;
};

}  // namespace

std::string SysErrorText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof(buf));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::unique_ptr<Stream> NewPlainStream(int fd) { return std::make_unique<PlainStream>(fd); }

}  // namespace ozmo::gateway
