#include "logstash/watcher_manager.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "tools/file.h"
#include "tools/log.h"

namespace ozmo::logstash {
namespace {

namespace log = tools::log;

// A signed 64-bit decimal number, with an optional leading sign.
bool isDecimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    bool negative = s.front() == '-';
    s.remove_prefix(1);
    // Rejects a second sign: from_chars accepts a minus of its own, so "+-5" would otherwise pass
    // as -5 once the plus is stripped.
    if (s.empty() || s.front() == '+' || s.front() == '-') return false;
    if (negative) {
      // from_chars takes the minus sign itself; the range check must see it.
      std::string with_sign = "-" + std::string(s);
      int64_t v;
      auto [p, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), v);
      return ec == std::errc() && p == with_sign.data() + with_sign.size();
    }
  }
  if (s.empty()) return false;
  int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: for "1a" parsing succeeds but stops at the "a", so the result
  // is false. 9223372036854775808 is out of range here, while the same digits after a minus fit.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string baseName(const std::shared_ptr<FileMonitor>& m) {
  auto info = m->fileInfo();
  return info ? info->name : std::string();
}

// An offset past the end of its file belongs to some other file: the file is read from 0, as a file cut
// in place is.
bool offsetFits(const Record& r, int64_t size) {
  if (r.Offset <= size) return true;
  log::Warn("Recovery {} file offset {} is beyond its {} bytes, read from 0", r.FileFullPath, r.Offset, size);
  return false;
}

}  // namespace

FileWatcherManager::FileWatcherManager(int max_backup_count, transport::RequestInvoker& invoker,
                                       const meta::Meta& info)
    : maxBackupCountForFile_(max_backup_count), transport_(invoker), info_(info) {}

tools::Result<std::shared_ptr<FileMonitor>> FileWatcherManager::Register(int log_type,
                                                                         const std::string& file_full_path,
                                                                         const std::string& server_name,
                                                                         const std::string& handler_name,
                                                                         const std::string& did) {
  // Splits at the last slash: "/var/log/a.log" gives directory "/var/log". For "/a.log" the
  // directory is empty, and joining it with "/" and the name later restores the path.
  size_t slash = file_full_path.rfind('/');
  if (slash == std::string::npos || slash + 1 == file_full_path.size()) {
    return tools::Failf("register file monitor failed, illegal file name: {}", file_full_path);
  }
  log::Debug("Register to monitor, serverName : {}, handlerName: {}, fileName: {}", server_name, handler_name,
             file_full_path);
  if (!tools::IsExist(file_full_path)) {
    return tools::Failf("register file monitor failed, {} file dose not exists", file_full_path);
  }
  auto status = StatFile(file_full_path);
  if (!status) return tools::Failf("register to monitor failed, {}", status.error().text());
  auto watcher = std::make_unique<FileWatcher>(transport_, info_, server_name, handler_name, did);
  auto monitor = NewFileMonitor(&*status, file_full_path.substr(0, slash), log_type, std::move(watcher));
  if (!monitor) return tools::Failf("register to monitor failed, {}", monitor.error().text());
  // Taken after the file has been examined and the monitor built, so slow file access does not
  // hold up other users of the map. A pass still handling the replaced head then fails the
  // comparison in replaceHead and cannot overwrite this entry.
  std::lock_guard lock(mu_);
  watchers_[file_full_path] = *monitor;
  return *monitor;
}

void FileWatcherManager::Remove(const std::string& file_full_path) {
  std::shared_ptr<FileMonitor> head;
  {
    std::lock_guard lock(mu_);
    auto it = watchers_.find(file_full_path);
    if (it == watchers_.end()) return;
    head = std::move(it->second);
    watchers_.erase(it);
  }
  // Runs after the map's lock is released, so lookups of other paths need not wait for the chain
  // to close.
  head->closeAll();
}

std::vector<FileWatcherManager::Entry> FileWatcherManager::Watchers() const {
  std::lock_guard lock(mu_);
  return std::vector<Entry>(watchers_.begin(), watchers_.end());
}

std::shared_ptr<FileMonitor> FileWatcherManager::Head(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(path);
  return it == watchers_.end() ? nullptr : it->second;
}

FileWatcherManager::RolledCopy FileWatcherManager::rolledCopy(const std::string& path,
                                                              const std::string& rolled_path) const {
  RolledCopy out;
  auto head = Head(path);
  if (!head) return out;
  auto rolled = StatFile(rolled_path);
  if (!rolled || !rolled->regular || !rolled->has_ids) return out;
  out.status = *rolled;
  auto current = StatFile(path);
  bool follows_current = false;
  // Chains are a head, at most maxBackupCountForFile backups and the current file; the bound only guards
  // against a link loop.
  int left = 64;
  for (auto m = head; m && left-- > 0; m = m->next()) {
    if (m->state() == MonitorState::kClosed) continue;
    auto inode = m->inode();
    if (!inode) continue;
    auto info = m->fileInfo();
    auto follows = [&](const FileInfo& f) {
      return inode->Inode == f.ino && (!info || !info->has_ids || info->dev == f.dev);
    };
    if (follows(*rolled)) {
      out.follower = m;
      return out;
    }
    if (current && current->has_ids && follows(*current)) follows_current = true;
  }
  // Followed by no monitor: a copy the chain has drained and closed, or one older than the chain's first
  // file, while the chain follows the file at the path. Otherwise the writer rolled again before a check
  // pass saw the last roll (the service stopped, or writes faster than passes): the copy was rotated in
  // after the chain's last pass and none of its lines went.
  out.unseen = !follows_current;
  return out;
}

bool FileWatcherManager::RolledCopyPending(const std::string& path, const std::string& rolled_path) const {
  auto copy = rolledCopy(path, rolled_path);
  if (!copy.follower) return copy.unseen;
  return copy.follower->kind() == MonitorKind::kBackup ||
         copy.follower->watcher().lastOffset() < copy.status.size;
}

int64_t FileWatcherManager::UnshippedBytes(const std::string& path, const std::string& rolled_path) const {
  auto copy = rolledCopy(path, rolled_path);
  if (!copy.follower) return copy.unseen ? copy.status.size : 0;
  return std::max<int64_t>(0, copy.status.size - copy.follower->watcher().lastOffset());
}

void FileWatcherManager::replaceHead(const std::string& path, const std::shared_ptr<FileMonitor>& expected,
                                     std::shared_ptr<FileMonitor> next) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(path);
  // A registration or removal that came in during the handling wins over the handling's result.
  if (it == watchers_.end() || it->second != expected) return;
  it->second = std::move(next);
}

void FileWatcherManager::check() {
  // The snapshot's shared pointers keep each head alive while its mutex is held, even when
  // replaceHead or Remove drops the map's reference. Other callers of checkAndHandle must likewise
  // hold a reference of their own.
  for (const auto& [path, head] : Watchers()) checkAndHandle(path, head);
}

void FileWatcherManager::checkAndHandle(const std::string& path, const std::shared_ptr<FileMonitor>& m) {
  std::unique_lock lock(m->mutex());
  auto current = m->fileInfo();
  if (!current || !tools::IsExist(path)) return;
  const std::string m_path = m->parentDir() + "/" + current->name;
  auto status = StatFile(m_path);
  // Something other than a regular file (a directory, a device) is not read; the path may become a file
  // again later.
  if (!status || !status->regular) return;

  if (status->mtime == m->lastModified() && status->size == m->lastFileSize()) {
    if (m->kind() != MonitorKind::kBackup) return;
    m->closeWatch();
    if (m->next()) {
      replaceHead(path, m, m->next());
      log::Info("Close {} backup file monitor, update to {}", current->name, baseName(m->next()));
    } else {
      log::Error("Logstash pull {} error, cannot find next monitor", m_path);
    }
    return;
  }

  auto [matched, err] = matchHeadInodeHandle(*status, *m);
  if (!matched) {
    // A backup head whose backup name holds a later file now (the writer rolled again before the backup
    // was drained): the chain is rebuilt around the registered name, so that the later file is read from
    // the backup and the newest one from the registered name. Rebuilt around the backup's name, the newest
    // file was not read until it was rolled in turn.
    FileInfo rebuild_from = *status;
    if (m->kind() == MonitorKind::kBackup) {
      if (auto registered = StatFile(path); registered && registered->regular) rebuild_from = *registered;
    }
    if (auto head = notMatchHeadInodeHandle(rebuild_from, m)) {
      replaceHead(path, m, head);
      log::Info("Rebuild {} file logstash, update to {}", m_path, baseName(head));
    }
    return;
  }
  // Kept with its committed offset: the did may resolve again (the first handshake of a run, a refresh
  // of the device table), and a file dropped here was registered again from offset 0 by its writer.
  if (!err && err.error().Is(tools::ErrorKind::kNotFound) && !info_.Cid().empty() &&
      m->watcher().markUnresolved()) {
    log::Warn("Logstash {} did {} does not resolve, shipping held at offset {}", path, m->watcher().did(),
              m->watcher().lastOffset());
  }
}

std::pair<bool, tools::Result<void>> FileWatcherManager::matchHeadInodeHandle(const FileInfo& s,
                                                                              FileMonitor& m) {
  // A monitor without an inode adopts the file just examined, so the comparison below starts from
  // that file.
  if (!m.inode()) {
    auto inode = CreateInode(&s);
    if (!inode) {
      log::Warn("Create file inode failed, err: {}", inode.error().text());
      return {false, tools::Fail(inode.error())};
    }
    m.setInode(*inode);
    m.setFileInfo(s);
    m.setState(MonitorState::kWatching);
  }
  if (m.state() == MonitorState::kNew) m.setState(MonitorState::kWatching);
  auto current = m.fileInfo();
  if (!current || !SameFile(s, *current)) return {false, {}};
  if (s.size == m.lastFileSize()) return {true, {}};
  m.setFileInfo(s);
  auto read = m.FileModified();
  // Recorded only after a successful read. Recording it after a failure would make the next pass
  // see an unchanged file and skip the unread lines.
  if (read) m.setLastRead(s.mtime, s.size);
  return {true, std::move(read)};
}

std::vector<FileInfo> FileWatcherManager::getCommonBackupFiles(const std::string& name,
                                                               const std::string& dir) {
  std::vector<FileInfo> out;
  auto entries = ListDir(dir);
  if (!entries) return out;
  for (auto& e : *entries) {
    if (e.name == name || e.name.compare(0, name.size(), name) != 0) continue;
    size_t dot = e.name.rfind('.');
    // The last dot must not lie inside the name itself. For "app.log", "app.log.1" and
    // "app.log-2.3" qualify; "app.log1" fails here because its last dot is at 3, below 7, and
    // "app.log.1.gz" fails the number test.
    if (dot == std::string::npos || dot < name.size()) continue;
    if (!isDecimal(std::string_view(e.name).substr(dot + 1))) continue;
    // Only regular files: a link or directory under a backup name is not one of our rotations.
    if (!e.regular) continue;
    out.push_back(std::move(e));
  }
  return out;
}

void FileWatcherManager::getOrderFilesByLastModified(std::vector<FileInfo>& files) {
  // Newest first, so that cutting the list to a count drops the oldest copies. Times 100, 300, 200
  // become 300, 200, 100; with a limit of 2, the rebuild loops walk backwards and chain 200 before
  // 300.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileInfo& a, const FileInfo& b) { return a.mtime > b.mtime; });
}

std::vector<FileInfo> FileWatcherManager::consideredBackups(const std::string& name,
                                                            const std::string& dir) const {
  auto candidates = getCommonBackupFiles(name, dir);
  getOrderFilesByLastModified(candidates);
  candidates.resize(std::min(candidates.size(), static_cast<size_t>(std::max(0, maxBackupCountForFile_))));
  return candidates;
}

std::shared_ptr<FileMonitor> FileWatcherManager::newBackupMonitor(const FileInfo& c,
                                                                  const FileMonitor& like) {
  auto m = NewFileMonitor(&c, like.parentDir(), like.fileType(), like.watcher().sibling());
  if (!m) return nullptr;
  (*m)->setKind(MonitorKind::kBackup);
  return *m;
}

std::shared_ptr<FileMonitor> FileWatcherManager::notMatchHeadInodeHandle(
    const FileInfo& s, const std::shared_ptr<FileMonitor>& m) {
  auto candidates = consideredBackups(s.name, m->parentDir());
  const size_t n = candidates.size();

  FileMonitorBuilder b{m, nullptr, s};
  if (!rebuildMatchedInodeMonitor(b, m, candidates, n)) rebuildTheAllBackupFilesMonitor(b, *m, candidates, n);
  rebuildTheFileMonitor(b, *m, s);
  if (b.headMonitor && b.headMonitor->state() != MonitorState::kWatching && b.headMonitor->inode()) {
    b.headMonitor->setState(MonitorState::kWatching);
  }
  return b.headMonitor;
}

// Appends `next` after the builder's last monitor, or after its head when there is no last yet.
static void appendToBuilder(FileMonitorBuilder& b, std::shared_ptr<FileMonitor> next) {
  (b.lastMonitor ? b.lastMonitor : b.headMonitor)->setNext(next);
  // Moves the tail only after setNext has received the pointer; in the reverse order the link
  // would be set on the wrong monitor, from an emptied pointer.
  b.lastMonitor = std::move(next);
}

// Looks for the existing chain's files among the considered backups, the oldest backup first, starting
// with the chain's head: a backup that holds the compared monitor's file (by device and inode, whatever its
// name is now) makes that monitor a backup monitor and the new head, and the comparison moves on to the
// chain's next monitor. Keeping the monitors keeps their committed offsets, so a rotated file goes on where
// it was read to. Once the chain is used up, each newer backup was rotated in after the last pass and none
// of its lines went: it gets a new monitor, from offset 0, appended after the last. Every match replaces
// the head, so a matched monitor older than the newest match is dropped without being read to its end.
// False when no backup holds a file of the chain.
bool FileWatcherManager::rebuildMatchedInodeMonitor(FileMonitorBuilder& b,
                                                    const std::shared_ptr<FileMonitor>& m,
                                                    const std::vector<FileInfo>& candidates, size_t n) {
  bool found = false;
  std::shared_ptr<FileMonitor> c_mon = m;
  for (size_t i = n; i-- > 0;) {
    const FileInfo& c = candidates[i];
    if (!c_mon) {
      if (auto backup = newBackupMonitor(c, *m)) appendToBuilder(b, std::move(backup));
      continue;
    }
    auto c_info = c_mon->fileInfo();
    if (c_info && SameFile(c, *c_info)) {
      c_mon->setFileInfo(c);
      c_mon->setKind(MonitorKind::kBackup);
      b.headMonitor = c_mon;
      b.fileInfo = c;
      found = true;
      c_mon = c_mon->next();
    }
  }
  return found;
}

void FileWatcherManager::rebuildTheAllBackupFilesMonitor(FileMonitorBuilder& b, FileMonitor& m,
                                                         const std::vector<FileInfo>& candidates, size_t n) {
  // The old chain's file is not among the candidates, so the chain is closed and the builder
  // cleared of it. The closed head still supplies the directory, type and watcher settings for the
  // new monitors.
  m.closeAll();
  b.headMonitor = nullptr;
  b.lastMonitor = nullptr;
  for (size_t i = n; i-- > 0;) {
    auto backup = newBackupMonitor(candidates[i], m);
    if (!backup) continue;
    // The oldest backup that could be built becomes the head; one that fails is skipped without
    // breaking the chain.
    if (!b.headMonitor) {
      b.headMonitor = std::move(backup);
      b.fileInfo = candidates[i];
    } else {
      appendToBuilder(b, std::move(backup));
    }
  }
}

void FileWatcherManager::rebuildTheFileMonitor(FileMonitorBuilder& b, const FileMonitor& m,
                                               const FileInfo& s) {
  auto current = NewFileMonitor(&s, m.parentDir(), m.fileType(), m.watcher().sibling());
  if (!current) return;
  (*current)->setKind(MonitorKind::kCurrent);
  if (b.headMonitor) {
    appendToBuilder(b, *current);
  } else {
    b.headMonitor = *current;
    b.fileInfo = s;
  }
}

bool FileWatcherManager::BackupHolds(const std::string& path, const Inode& inode) const {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const auto backups = consideredBackups(path.substr(slash + 1), path.substr(0, slash));
  return std::any_of(backups.begin(), backups.end(),
                     [&](const FileInfo& b) { return b.has_ids && b.ino == inode.Inode; });
}

void FileWatcherManager::recover(const std::shared_ptr<FileMonitor>& m, const Record& r) {
  auto info = m->fileInfo();
  if (info && info->has_ids && info->ino == r.Inode.Inode) {
    if (!offsetFits(r, info->size)) return;
    m->forRecorder(r.LastFileSize, r.LastModified, r.Inode, r.Offset);
    log::Info("Recovery {} file handled of logstash, offset: {}", r.FileFullPath, r.Offset);
    return;
  }
  // Another file is at the path now: the recorded offset belongs to the file that was rotated away. If
  // that one is still among the backups, it is drained from there first; the new file is read from 0.
  std::shared_ptr<FileMonitor> backup;
  bool fromStart = false;       // The backup is read from 0.
  std::vector<FileInfo> later;  // Newest first.
  if (info) {
    auto candidates = consideredBackups(info->name, m->parentDir());
    for (size_t i = 0; i < candidates.size() && !backup; ++i) {
      if (candidates[i].ino == r.Inode.Inode && candidates[i].dev == info->dev) {
        backup = newBackupMonitor(candidates[i], *m);
        if (backup && !offsetFits(r, candidates[i].size)) fromStart = true;
      } else if (candidates[i].mtime >= r.LastModified) {
        later.push_back(candidates[i]);
      }
    }
  }
  if (!backup && !later.empty()) {
    // The recorded file is gone: a later roll replaced it. The backups written since were rotated after
    // it, so none of their lines went yet: they are read from 0, oldest first, before the new file.
    std::shared_ptr<FileMonitor> next = m;
    for (const FileInfo& c : later) {
      auto b = newBackupMonitor(c, *m);
      if (!b) continue;
      std::lock_guard lock(next->mutex());
      if (next == m) next->setKind(MonitorKind::kCurrent);
      b->setNext(next);
      next = b;
    }
    if (next != m) {
      next->setState(MonitorState::kWatching);
      replaceHead(r.FileFullPath, m, next);
      log::Info(
          "Recovery {} file handled of logstash, offset: 0 (its file is gone; from the later backup {})",
          r.FileFullPath, next->path());
      return;
    }
  }
  if (!backup) {
    log::Info("Recovery {} file handled of logstash, offset: {} (a new file, read from 0)", r.FileFullPath,
              0);
    return;
  }
  {
    std::lock_guard lock(m->mutex());
    m->setKind(MonitorKind::kCurrent);
    backup->setNext(m);
  }
  if (!fromStart) backup->forRecorder(r.LastFileSize, r.LastModified, r.Inode, r.Offset);
  backup->setState(MonitorState::kWatching);
  replaceHead(r.FileFullPath, m, backup);
  log::Info("Recovery {} file handled of logstash, offset: {} (from its backup {})", r.FileFullPath,
            fromStart ? 0 : r.Offset, backup->path());
}

}  // namespace ozmo::logstash
