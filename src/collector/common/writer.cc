#include "collector/common/writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "meta/meta.h"
#include "tools/fd.h"
#include "tools/log.h"
#include "tools/metrics.h"
#include "tools/roll.h"

namespace ozmo::collector::common {

std::atomic<std::int64_t> RollingDataFileSize{kDefaultRollingDataFileSize};

namespace {

namespace log = tools::log;

constexpr char kRolledSuffix[] = ".1";
constexpr char kServerName[] = "ozmo";
constexpr char kDefaultPrefix[] = "default";
constexpr int kFileType = 0;

std::string dataId(const std::string& full_path) {
  size_t slash = full_path.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(full_path)
                                                     : std::string_view(full_path).substr(slash + 1);
  std::string_view first = base.substr(0, base.find('-'));
  if (first == kDefaultPrefix) return meta::Info().Cid();
  return std::string(first);
}

// Appends all of `record` and a line feed; errors are not reported (the record is then lost or partial).
void appendLine(int fd, std::string_view record) {
  char newline = '\n';
  iovec iov[2] = {{const_cast<char*>(record.data()), record.size()}, {&newline, 1}};
  int first = record.empty() ? 1 : 0;
  while (first < 2) {
    ssize_t n = ::writev(fd, iov + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto left = static_cast<size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

}  // namespace

void BufferFileWriter::Write(const std::string& full_path, std::string_view record, LogRegistrar* logstash,
                             const std::string& handler_name) {
  const std::string did = dataId(full_path);
  tools::RollBySizeIfNeeded(full_path, full_path + kRolledSuffix, RollingDataFileSize.load());

  // A link planted in a directory another user could write must not make root append elsewhere.
  tools::UniqueFd fd(
      ::open(full_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600));
  if (!fd) {
    auto err = tools::ErrnoError(fmt::format("open {}", full_path), errno);
    log::Warn("create file wrong:{} , err : {}", full_path, err.text());
    return;
  }
  if (logstash != nullptr) {
    auto registered = logstash->Register(kFileType, full_path, kServerName, handler_name, did);
    if (!registered) log::Warn("register to logstash err: {}", registered.error().text());
  }

  // Host-taken fields are not escaped, so a line end inside one would split the record across lines.
  std::string mended;
  if (record.find_first_of("\r\n") != std::string_view::npos) {
    mended.assign(record);
    for (char& c : mended) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    record = mended;
  }
  appendLine(fd.get(), record);
  tools::metrics::Get(tools::metrics::kDataFileWrites,
                      {{"file", std::filesystem::path(full_path).filename()}})
      .Add();
  (void)::fsync(fd.get());
}

}  // namespace ozmo::collector::common
