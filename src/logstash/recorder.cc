#include "logstash/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logstash/logstash.h"
#include "logstash/monitor.h"
#include "logstash/watcher.h"
#include "logstash/watcher_manager.h"
#include "tools/atomic_write.h"
#include "tools/base64.h"
#include "tools/clock.h"
#include "tools/env.h"
#include "tools/fd.h"
#include "tools/file.h"
#include "tools/log.h"

namespace ozmo::logstash {
namespace {

namespace log = tools::log;

// The index file up to and including its first line feed (all of it when there is none). Errors: a read
// error; a line longer than kIndexMaxBytes, which no index of this host's files comes near.
tools::Result<std::string> readFirstLine(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > kIndexMaxBytes) return tools::Failf("the index is larger than {} bytes", kIndexMaxBytes);
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kIndexMaxBytes + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tools::Fail(tools::ErrnoError("read", errno));
    }
    if (n == 0) return out;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
      out.append(chunk.substr(0, lf + 1));
      return out;
    }
    out.append(chunk);
  }
}

}  // namespace

bool doFilter(std::string_view name) {
  if (name.empty()) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return true;
  auto ext = name.substr(dot + 1);
  return std::none_of(ext.begin(), ext.end(), [](char c) { return c >= '0' && c <= '9'; });
}

FileOffsetRecorder::FileOffsetRecorder(FileWatcherManager& manager, Logstash& logstash,
                                       std::string index_path, std::optional<std::string> data_dir)
    : manager_(manager),
      logstash_(logstash),
      indexPath_(std::move(index_path)),
      dataDir_(std::move(data_dir)) {}

void FileOffsetRecorder::record() {
  Index index{tools::UnixSeconds(), {}};
  for (const auto& [path, m] : manager_.Watchers()) {
    auto info = m->fileInfo();
    auto inode = m->inode();
    // A head draining a rotated backup is recorded under the registered path with the backup's own inode
    // and position: recovery finds that inode among the backups and drains it before the new file. Left
    // out, a restart lost the rest of the backup and the new file's first lines.
    if (!info || !inode || (!doFilter(info->name) && m->kind() != MonitorKind::kBackup)) continue;
    const FileWatcher& w = m->watcher();
    Record r;
    r.LogType = m->fileType();
    r.ServerName = w.serverName();
    r.HandlerName = w.handlerName();
    r.FileFullPath = path;
    r.Inode = *inode;
    // Size and time before the offset: a pass commits the offset first, so a record never pairs a new
    // size with an offset short of it.
    r.LastModified = m->lastModified();
    r.LastFileSize = m->lastFileSize();
    // The committed position: a crash mid-pass resends what the server has not acknowledged.
    r.Offset = w.lastOffset();
    r.Did = w.did();
    index.Records.push_back(std::move(r));
  }
  std::string content = tools::Base64Encode(EncodeIndex(index));
  content.push_back('\n');
  std::lock_guard lock(write_mu_);
  if (auto written = tools::WriteFileAtomically(indexPath_, indexPath_ + ".tmp", 0644, content); !written) {
    log::Warn("Record logstash index failed, err: {}", written.error().text());
  }
}

void FileOffsetRecorder::Recovery() {
  if (!tools::IsExist(indexPath_)) return;
  tools::UniqueFd fd(::open(indexPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    log::Warn("Parse logstash index failed, open file err: {}",
              tools::ErrnoError("open " + indexPath_, errno).text());
    return;
  }
  auto line = readFirstLine(fd.get());
  if (!line) {
    log::Warn("Parse logstash index failed, read file data err: {}", line.error().text());
    return;
  }
  auto decoded = tools::Base64Decode(*line);
  if (!decoded) {
    log::Warn("Parse logstash index failed, decode data err: {}", decoded.error().text());
    return;
  }
  auto index = DecodeIndex(*decoded);
  if (!index) {
    log::Warn("Parse logstash index failed, unmarshal index err: {}", index.error().text());
    return;
  }
  if (auto applied = registerIndex(index->Timestamp, index->Records); !applied) {
    log::Warn("Parse logstash index failed, register index err: {}", applied.error().text());
    return;
  }
  log::Info("Parse logstash index successfully");
}

tools::Result<void> FileOffsetRecorder::registerIndex(int64_t timestamp, const std::vector<Record>& records) {
  if (tools::UnixSeconds() - timestamp > kIndexMaxAgeSeconds)
    return tools::Fail(std::string(kErrIndexExpired));
  for (const Record& r : records) {
    if (!tools::IsExist(r.FileFullPath) && !restoreRolledAway(r)) continue;
    if (auto ours = isDataFile(r.FileFullPath); !ours) {
      log::Warn("Recovery {} file ignored, {}", r.FileFullPath, ours.error().text());
      continue;
    }
    // The index is this host's own: its dids are cids the server gave this host, in this run or an earlier
    // one, and stand for the current cid as those of this run do.
    logstash_.info().AddFormerCid(r.Did);
    auto m = logstash_.Register(r.LogType, r.FileFullPath, r.ServerName, r.HandlerName, r.Did);
    if (!m) return tools::Fail(m.error());
    // Already registered (by a collector's first write, or a restart of the service): its monitor keeps
    // its own position, and the records after it still apply, or their files would go again from 0.
    if (!*m) continue;
    manager_.recover(*m, r);
  }
  return {};
}

bool FileOffsetRecorder::restoreRolledAway(const Record& r) {
  if (!inDataDir(r.FileFullPath) || !manager_.BackupHolds(r.FileFullPath, r.Inode)) return false;
  // Created as the writer creates it; O_EXCL: whatever appeared meanwhile is left alone.
  tools::UniqueFd fd(::open(r.FileFullPath.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return false;
  log::Info("Recovery {} file was rolled away, made again to drain its backup first", r.FileFullPath);
  return true;
}

tools::Result<void> FileOffsetRecorder::inDataDir(const std::string& path) const {
  const std::string dir = dataDir_ ? *dataDir_ : tools::GetMetricDirectory();
  if (dir.empty()) return tools::Fail("the data directory is not used");
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != dir.size() || path.compare(0, slash, dir) != 0 || name.empty() || name == "." ||
      name == "..") {
    return tools::Failf("not in {}", dir);
  }
  return {};
}

tools::Result<void> FileOffsetRecorder::isDataFile(const std::string& path) const {
  if (auto in = inDataDir(path); !in) return in;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return tools::Fail(tools::ErrnoError("lstat " + path, errno));
  if (!S_ISREG(st.st_mode)) return tools::Fail("not a regular file");
  return {};
}

}  // namespace ozmo::logstash
