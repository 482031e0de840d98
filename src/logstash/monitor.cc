/*
 * Keeps the state of one file in a rotation chain and moves reading from an older file to the
 * next. A monitor runs its watcher only while watching; closing it can hand that state to its
 * successor, while closing the whole chain activates none. The status and link are copied out
 * under info_mu_, so callers use them without holding that lock.
 */
#include "logstash/monitor.h"

namespace ozmo::logstash {

FileMonitor::FileMonitor(std::optional<FileInfo> info, std::string parent_dir, int file_type,
                         std::unique_ptr<FileWatcher> watcher)
    : parentDir_(std::move(parent_dir)),
      fileType_(file_type),
      fileWatcher_(std::move(watcher)),
      fileInfo_(std::move(info)) {
  if (fileInfo_ && fileInfo_->has_ids) setInode(Inode{fileInfo_->ino});
}

std::optional<FileInfo> FileMonitor::fileInfo() const {
  std::lock_guard lock(info_mu_);
  return fileInfo_;
}

void FileMonitor::setFileInfo(FileInfo info) {
  std::lock_guard lock(info_mu_);
  fileInfo_ = std::move(info);
}

std::string FileMonitor::path() const {
  std::lock_guard lock(info_mu_);
  return fileInfo_ ? parentDir_ + "/" + fileInfo_->name : std::string();
}

std::shared_ptr<FileMonitor> FileMonitor::next() const {
  std::lock_guard lock(info_mu_);
  return nextMonitor_;
}

void FileMonitor::setNext(std::shared_ptr<FileMonitor> next) {
  std::lock_guard lock(info_mu_);
  nextMonitor_ = std::move(next);
}

std::optional<Inode> FileMonitor::inode() const {
  if (!hasInode_.load(std::memory_order_acquire)) return std::nullopt;
  return Inode{inode_.load()};
}

void FileMonitor::setInode(Inode inode) {
  // The number is stored before the flag, and inode() tests the flag first, so a reader that sees
  // it set never gets the initial 0 instead.
  inode_.store(inode.Inode);
  hasInode_.store(true, std::memory_order_release);
}

tools::Result<void> FileMonitor::FileModified() {
  if (state() != MonitorState::kWatching) return {};
  auto info = fileInfo();
  if (!info) return {};
  return fileWatcher_->modified(*info, parentDir_);
}

void FileMonitor::closeWatch() {
  if (state() == MonitorState::kClosed) return;
  fileWatcher_->close();
  // A successor without an inode is not activated, yet this monitor is closed all the same.
  if (auto n = next(); n && n->state() != MonitorState::kWatching && n->inode()) {
    n->setState(MonitorState::kWatching);
  }
  setState(MonitorState::kClosed);
}

void FileMonitor::closeAll() {
  if (state() == MonitorState::kClosed) return;
  fileWatcher_->close();
  setState(MonitorState::kClosed);
  for (auto m = next(); m && m->state() != MonitorState::kClosed; m = m->next()) {
    m->fileWatcher_->close();
    m->setState(MonitorState::kClosed);
  }
}

// The lock is not recursive, so the caller must not already hold this monitor's. The state stays
// unchanged: the recorder sets a recovered backup watching afterwards.
void FileMonitor::forRecorder(int64_t last_file_size, int64_t last_modified, Inode inode, int64_t offset) {
  std::lock_guard lock(mutex_);
  setLastRead(last_modified, last_file_size);
  setInode(inode);
  fileWatcher_->setOffsets(offset);
}

tools::Result<std::shared_ptr<FileMonitor>> NewFileMonitor(const FileInfo* info, std::string parent_dir,
                                                           int file_type,
                                                           std::unique_ptr<FileWatcher> watcher) {
  if (info == nullptr) return tools::Fail("file info is nil");
  std::optional<FileInfo> kept;
  // CreateInode serves as a test here: a status without ids is dropped, and the monitor is still
  // made, but FileModified passes over it.
  if (CreateInode(info)) kept = *info;
  return std::make_shared<FileMonitor>(std::move(kept), std::move(parent_dir), file_type, std::move(watcher));
}

}  // namespace ozmo::logstash
