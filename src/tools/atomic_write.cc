#include "tools/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tools/fd.h"

namespace ozmo::tools {
namespace {

// Writes all of `data`; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<void> fillAndClose(UniqueFd fd, const std::string& temp_path,
                          const std::function<Result<void>(int fd)>& fill) {
  if (auto filled = fill(fd.get()); !filled) return filled;
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("fsync " + temp_path, errno));
  if (::close(fd.release()) != 0) return Fail(ErrnoError("close " + temp_path, errno));
  return {};
}

}  // namespace

Result<void> WriteFileAtomically(const std::string& path, const std::string& temp_path, mode_t mode,
                                 const std::function<Result<void>(int fd)>& fill) {
  // A leftover of a crash, or anything planted under the name, goes first: the file is always a new one.
  ::unlink(temp_path.c_str());
  UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(ErrnoError("open " + temp_path, errno));
  Result<void> done = fillAndClose(std::move(fd), temp_path, fill);
  if (done && ::rename(temp_path.c_str(), path.c_str()) != 0) {
    done = Fail(ErrnoError("rename " + temp_path, errno));
  }
  if (!done) {
    ::unlink(temp_path.c_str());
    return done;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) (void)::fsync(d.get());
  return {};
}

Result<void> WriteFileAtomically(const std::string& path, const std::string& temp_path, mode_t mode,
                                 std::string_view content) {
  return WriteFileAtomically(path, temp_path, mode, [&](int fd) -> Result<void> {
    if (!writeAll(fd, content)) return Fail(ErrnoError("write " + temp_path, errno));
    return {};
  });
}

}  // namespace ozmo::tools
