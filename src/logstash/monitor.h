// File monitors: one per file of a chain that follows a registered file through its rotations. The head
// of a chain is the monitor whose file is read now; its next monitors are the newer files, read after it.
//
// Thread-safety: the check pass holds a head monitor's lock (mutex()) for the whole handling of its chain,
// and recovery holds it in forRecorder; the chain links, state and kind are touched only under it. The
// values the record task reads without that lock (lastModified, lastFileSize, inode and the status) are
// atomic or behind a small lock of their own, so it never sees a torn value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logstash/inode.h"
#include "logstash/watcher.h"
#include "tools/result.h"

namespace ozmo::logstash {

enum class MonitorState : int { kNew = 0, kWatching = 1, kClosed = 2 };

// What a monitor's file is to its chain. Held only in memory; the numbers are those of the chain rules.
enum class MonitorKind : int {
  kRegistered = 0,  // As registered.
  kCurrent = 3,     // The file under the registered name in a rebuilt chain.
  kBackup = 4,      // A rotated backup file.
};

class FileMonitor {
 public:
  // Without a status (`info` empty) the monitor has no inode and is skipped by every check pass.
  FileMonitor(std::optional<FileInfo> info, std::string parent_dir, int file_type,
              std::unique_ptr<FileWatcher> watcher);
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  std::mutex& mutex() { return mutex_; }

  // The last stored status, read whole.
  std::optional<FileInfo> fileInfo() const;
  void setFileInfo(FileInfo info);
  // parentDir "/" the status's base name; empty without a status.
  std::string path() const;
  const std::string& parentDir() const { return parentDir_; }
  int fileType() const { return fileType_; }

  std::optional<Inode> inode() const;
  void setInode(Inode inode);

  int64_t lastModified() const { return lastModified_.load(); }
  int64_t lastFileSize() const { return lastFileSize_.load(); }
  void setLastRead(int64_t modified, int64_t size) {
    lastModified_.store(modified);
    lastFileSize_.store(size);
  }

  MonitorState state() const { return state_.load(); }
  void setState(MonitorState s) { state_.store(s); }
  MonitorKind kind() const { return kind_.load(); }
  void setKind(MonitorKind kind) { kind_.store(kind); }

  // The next newer file's monitor. Changed only under the chain head's lock, but also read by a removal
  // from another task, hence a lock of its own.
  std::shared_ptr<FileMonitor> next() const;
  void setNext(std::shared_ptr<FileMonitor> next);

  FileWatcher& watcher() const { return *fileWatcher_; }

  // A watching monitor runs its watcher's pass over its status; any other returns no error.
  tools::Result<void> FileModified();
  // Closes this monitor and activates its next one when that has an inode and is not watching yet.
  void closeWatch();
  // Closes this monitor and every one after it, stopping at the first already closed.
  void closeAll();
  // Recovery: the recorded size, time, inode and offsets. Takes the lock.
  void forRecorder(int64_t last_file_size, int64_t last_modified, Inode inode, int64_t offset);

 private:
  const std::string parentDir_;
  const int fileType_;
  const std::unique_ptr<FileWatcher> fileWatcher_;

  std::mutex mutex_;
  std::atomic<int64_t> lastModified_{0};
  std::atomic<int64_t> lastFileSize_{0};
  std::atomic<bool> hasInode_{false};
  std::atomic<uint64_t> inode_{0};
  std::atomic<MonitorState> state_{MonitorState::kNew};
  std::atomic<MonitorKind> kind_{MonitorKind::kRegistered};

  mutable std::mutex info_mu_;  // Guards the two below; never held while taking another lock.
  std::optional<FileInfo> fileInfo_;
  std::shared_ptr<FileMonitor> nextMonitor_;
};

// A monitor of state new and kind kRegistered over `info`, with its inode when the status carries one.
// Errors: "file info is nil" without a status.
tools::Result<std::shared_ptr<FileMonitor>> NewFileMonitor(const FileInfo* info, std::string parent_dir,
                                                           int file_type,
                                                           std::unique_ptr<FileWatcher> watcher);

// The working record of a chain rebuild.
struct FileMonitorBuilder {
  std::shared_ptr<FileMonitor> headMonitor;
  std::shared_ptr<FileMonitor> lastMonitor;
  FileInfo fileInfo;  // The status of the new head.
};

}  // namespace ozmo::logstash
