#include "collector/common/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "meta/meta.h"
#include "tools/fd.h"
#include "tools/log.h"
#include "tools/metrics.h"

namespace ozmo::collector::common {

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

constexpr auto kReportEvery = std::chrono::minutes(1);
constexpr size_t kScanChunk = 64 * 1024;

// Appends `prefix`, `record` and a line feed. A write that makes no progress (a full disk) is an error.
tools::Result<void> appendLine(int fd, std::string_view prefix, std::string_view record) {
  char newline = '\n';
  iovec iov[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                  {const_cast<char*>(record.data()), record.size()},
                  {&newline, 1}};
  int first = 0;
  while (first < 3 && iov[first].iov_len == 0) ++first;
  while (first < 3) {
    ssize_t n = ::writev(fd, iov + first, 3 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tools::Fail(tools::ErrnoError("write", errno));
    }
    if (n == 0) return tools::Fail("write: no progress");
    auto left = static_cast<size_t>(n);
    while (first < 3 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < 3) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// Cuts a last line that has no line end (a write cut short by a crash) off the file; returns the bytes
// cut.
tools::Result<std::uint64_t> cutTornLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tools::Fail(tools::ErrnoError("stat", errno));
  const off_t size = st.st_size;
  if (size == 0) return std::uint64_t{0};
  std::string buf(kScanChunk, '\0');
  off_t end = size;  // Bytes before `end` are still to scan.
  off_t keep = 0;    // The size to cut back to: just after the last line end.
  bool last = true;
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(kScanChunk) ? end - static_cast<off_t>(kScanChunk) : 0;
    const auto len = static_cast<size_t>(end - from);
    ssize_t n = ::pread(fd, buf.data(), len, from);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(len)) return tools::Fail(tools::ErrnoError("read", n < 0 ? errno : EIO));
    if (last && buf[len - 1] == '\n') return std::uint64_t{0};
    last = false;
    size_t nl = std::string_view(buf.data(), len).rfind('\n');
    if (nl != std::string_view::npos) {
      keep = from + static_cast<off_t>(nl) + 1;
      break;
    }
    end = from;
  }
  if (::ftruncate(fd, keep) != 0) return tools::Fail(tools::ErrnoError("truncate", errno));
  return static_cast<std::uint64_t>(size - keep);
}

}  // namespace

BufferFileWriter::PathState& BufferFileWriter::stateFor(const std::string& full_path) {
  std::lock_guard lock(mu_);
  auto& slot = states_[full_path];
  if (!slot) {
    slot = std::make_unique<PathState>();
    slot->rolled = full_path + kRolledSuffix;
    slot->writes = &tools::metrics::Get(tools::metrics::kDataFileWrites,
                                        {{"file", std::filesystem::path(full_path).filename()}});
  }
  return *slot;
}

void BufferFileWriter::noteOutcome(PathState& st, const std::string& full_path, bool ok,
                                   const std::string& why) {
  if (!ok) ++st.lost;
  const bool failing = !ok;
  if (st.reported ? failing == st.reportedFailing : ok) return;
  const auto now = std::chrono::steady_clock::now();
  // The first loss is told at once; after that a disk that flaps is told about at most once a minute.
  if (st.reported && now - st.lastReport < kReportEvery) return;
  if (failing) {
    log::Warn("records of {} are being lost: {} ({} lost)", full_path, why, st.lost);
  } else {
    log::Warn("records of {} are written again ({} lost)", full_path, st.lost);
  }
  st.reported = true;
  st.reportedFailing = failing;
  st.lastReport = now;
  st.lost = 0;
}

void BufferFileWriter::followFoundFile(PathState& st, const std::string& full_path, LogRegistrar& logstash,
                                       const std::string& handler_name, const std::string& did) {
  {
    std::lock_guard lock(st.mu);
    if (st.followed) return;
    st.followed = true;
  }
  // Without a record in the index, the file's lines may not have gone: the roll below would move the file
  // to ".1" before log shipping knew of it, and the new file would be registered in its place.
  struct stat found {};
  if (::lstat(full_path.c_str(), &found) != 0 || !S_ISREG(found.st_mode) || found.st_size == 0) return;
  auto registered = logstash.Register(kFileType, full_path, kServerName, handler_name, did);
  if (!registered) log::Warn("register to logstash err: {}", registered.error().text());
}

void BufferFileWriter::Write(const std::string& full_path, std::string_view record, LogRegistrar* logstash,
                             const std::string& handler_name) {
  const std::string did = dataId(full_path);
  PathState& st = stateFor(full_path);
  const std::string& rolled = st.rolled;
  RolledCopyPending pending;
  UnshippedBytes unshipped;
  if (logstash != nullptr) {
    pending = [&] { return logstash->RolledCopyPending(full_path, rolled); };
    unshipped = [&] { return logstash->UnshippedBytes(full_path, rolled); };
  }
  if (logstash != nullptr) followFoundFile(st, full_path, *logstash, handler_name, did);

  std::lock_guard lock(st.mu);
  // One status of the path serves the roll's size check and tells whether the descriptor of the last write
  // still names the file there; it is taken again after a roll.
  struct stat before {};
  bool found = ::lstat(full_path.c_str(), &before) == 0;
  const bool regular = found && S_ISREG(before.st_mode);
  if (RollBySizeIfNeeded(full_path, rolled, size_limit_, pending, unshipped,
                         regular ? std::optional<std::int64_t>(before.st_size) : std::nullopt)) {
    found = ::lstat(full_path.c_str(), &before) == 0;
  }
  // The descriptor of the last write is used while the path still names its file. After a roll, a
  // removal or a replacement (a link too: lstat does not follow it) the path is opened again.
  if (st.fd && (!found || before.st_dev != st.dev || before.st_ino != st.ino)) st.fd.reset();
  if (!st.fd) {
    // A link planted in a directory another user could write must not make root append elsewhere.
    tools::UniqueFd opened(
        ::open(full_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600));
    if (!opened) {
      auto err = tools::ErrnoError(fmt::format("open {}", full_path), errno);
      log::Warn("create file wrong:{} , err : {}", full_path, err.text());
      return;
    }
    if (::fstat(opened.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
      log::Warn("create file wrong:{} , err : {}", full_path, "not a regular file");
      return;
    }
    st.fd = std::move(opened);
    st.dev = before.st_dev;
    st.ino = before.st_ino;
  }
  const tools::UniqueFd& fd = st.fd;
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

  // The size to cut back to should the append fail: the status above, or after the cut, if any.
  bool sized = true;
  if (!st.checked) {
    st.checked = true;
    auto cut = cutTornLine(fd.get());
    if (!cut) {
      log::Warn("data file {}: last line not checked: {}", full_path, cut.error().text());
      st.needsLineEnd = true;
    } else if (*cut > 0) {
      log::Warn("data file {}: cut a torn last line of {} bytes", full_path, *cut);
    }
    sized = ::fstat(fd.get(), &before) == 0;
  }

  auto appended = appendLine(fd.get(), st.needsLineEnd ? "\n" : "", record);
  // Synced per line: log shipping records how far it sent in a synced index, so a line it may have sent
  // must outlive a power loss, or the index would point past the file's end and the file be sent again
  // from its start. Syncing later (before the index is written) would move the cost, not save it: each
  // file gets one line per shipping period.
  if (appended && ::fsync(fd.get()) != 0) appended = tools::Fail(tools::ErrnoError("sync", errno));
  if (appended) {
    st.needsLineEnd = false;
    st.writes->Add();
  } else if (!sized || ::ftruncate(fd.get(), before.st_size) != 0) {
    st.needsLineEnd = true;  // Part of the record may stay: end it before the next one.
  }
  noteOutcome(st, full_path, appended.has_value(), appended ? std::string() : appended.error().text());
}

}  // namespace ozmo::collector::common
