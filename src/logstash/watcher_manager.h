// The registry of followed files and the check pass. Every registered path maps to the head monitor of
// its chain; the check pass, run by the push task, decides for each whether its file grew, was rotated or
// was replaced, rebuilds chains that no longer match the files on disk, and lets the head's watcher read
// and report new lines.
//
// Thread-safety: the map is safe for concurrent use: Register and Remove (from the collectors' tasks and
// the push task), the check pass and the record task's walk may overlap; a walk works on a snapshot, so an
// entry added meanwhile may or may not be visited. check runs in one task at a time. Lock order: a
// monitor's lock, then the service's registration lock, then the map's lock, then a watcher's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logstash/inode.h"
#include "logstash/monitor.h"
#include "logstash/recorder.h"
#include "meta/meta.h"
#include "tools/result.h"
#include "transport/invoker.h"

namespace ozmo::logstash {

class FileWatcherManager {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<FileMonitor>>;

  // `invoker` and `info` must outlive the manager.
  FileWatcherManager(int max_backup_count, transport::RequestInvoker& invoker, const meta::Meta& info);
  FileWatcherManager(const FileWatcherManager&) = delete;
  FileWatcherManager& operator=(const FileWatcherManager&) = delete;

  // A new head monitor for `file_full_path` (state new, no recorded size or time), replacing any stored
  // one, which is not closed. Errors: "register file monitor failed, illegal file name: <path>" for a path
  // without "/" or ending in one; "register file monitor failed, <path> file dose not exists"; "register
  // to monitor failed, <cause>".
  tools::Result<std::shared_ptr<FileMonitor>> Register(int log_type, const std::string& file_full_path,
                                                       const std::string& server_name,
                                                       const std::string& handler_name,
                                                       const std::string& did);
  // Closes the path's chain and forgets the path.
  void Remove(const std::string& file_full_path);

  // One check pass over every registered path.
  void check();
  void checkAndHandle(const std::string& path, const std::shared_ptr<FileMonitor>& m);

  // A snapshot of the map, in no particular order.
  std::vector<Entry> Watchers() const;
  std::shared_ptr<FileMonitor> Head(const std::string& path) const;
  // True while the chain of the registered `path` still has to read `rolled_path`: an open monitor of the
  // chain follows that file and has not committed all of it, or is a drained backup the check pass has
  // not closed yet (a roll before then would make the pass rebuild the chain and send the newer file again
  // from its start); or no monitor follows it while the chain is behind the rolls (no pass has seen the
  // file at `path` yet), so that it was rotated in unseen. False when the path is not registered, the
  // rolled file is missing, or the chain follows the file at `path` and not the rolled one.
  // Takes no monitor lock, so a pass blocked on the network does not hold it up.
  bool RolledCopyPending(const std::string& path, const std::string& rolled_path) const;
  // The bytes of `rolled_path` the chain of `path` follows it with and has not committed; 0 when it does
  // not follow it.
  int64_t UnshippedBytes(const std::string& path, const std::string& rolled_path) const;

  // Recovery of one index record into `m`, the monitor just registered for the record's path. The recorded
  // position applies only to the recorded file (by inode): at the path it is restored into `m`; rotated
  // away and still among the considered backups, that backup gets it and is drained before `m`, which is
  // then read from 0; gone, the backups rotated after it are read from 0 before `m`. An offset past the
  // end of its file is not applied (a warning): the file is read from 0. Logs what it did.
  void recover(const std::shared_ptr<FileMonitor>& m, const Record& r);
  // Whether one of the considered backups of `path` is the file with `inode`.
  bool BackupHolds(const std::string& path, const Inode& inode) const;

  // Rotated copies of `name` in `dir`: regular files named `name`, then anything, then "." and a decimal
  // number (a sign allowed) after the last ".". In name order.
  static std::vector<FileInfo> getCommonBackupFiles(const std::string& name, const std::string& dir);
  // Newest modification time (whole seconds) first; equal times keep their order.
  static void getOrderFilesByLastModified(std::vector<FileInfo>& files);

 private:
  // Rebuild steps of the check pass; each runs under the head monitor's lock.
  std::pair<bool, tools::Result<void>> matchHeadInodeHandle(const FileInfo& s, FileMonitor& m);
  std::shared_ptr<FileMonitor> notMatchHeadInodeHandle(const FileInfo& s,
                                                       const std::shared_ptr<FileMonitor>& m);
  // The backups of `name` in `dir` a rebuild or a recovery considers: the maxBackupCountForFile newest.
  std::vector<FileInfo> consideredBackups(const std::string& name, const std::string& dir) const;
  // A new backup monitor (MonitorKind::kBackup) over `c`, with a fresh watcher like `like`'s.
  std::shared_ptr<FileMonitor> newBackupMonitor(const FileInfo& c, const FileMonitor& like);
  // Stores `next` under `path` unless the path now maps to a monitor other than `expected`.
  void replaceHead(const std::string& path, const std::shared_ptr<FileMonitor>& expected,
                   std::shared_ptr<FileMonitor> next);
  bool rebuildMatchedInodeMonitor(FileMonitorBuilder& b, const std::shared_ptr<FileMonitor>& m,
                                  const std::vector<FileInfo>& candidates, size_t n);
  void rebuildTheAllBackupFilesMonitor(FileMonitorBuilder& b, FileMonitor& m,
                                       const std::vector<FileInfo>& candidates, size_t n);
  void rebuildTheFileMonitor(FileMonitorBuilder& b, const FileMonitor& m, const FileInfo& s);
  // What the chain of `path` knows of the file now at `rolled_path`.
  struct RolledCopy {
    std::shared_ptr<FileMonitor> follower;  // The open monitor that follows it; none when no monitor does.
    FileInfo status;                        // Its status, when it is a regular file.
    bool unseen = false;  // Followed by none while the chain is behind the rolls: none of it went.
  };
  RolledCopy rolledCopy(const std::string& path, const std::string& rolled_path) const;

  const int maxBackupCountForFile_;
  transport::RequestInvoker& transport_;
  const meta::Meta& info_;

  mutable std::mutex mu_;  // Guards watchers_.
  std::unordered_map<std::string, std::shared_ptr<FileMonitor>> watchers_;
};

}  // namespace ozmo::logstash
