// The offset index: the shipping position of every head monitor, kept on disk so that a restarted agent
// goes on where it stopped. The record task rewrites the index every RecordOffsetPeriod; the service's
// start reads it once and registers the recorded files at their recorded positions.
//
// Format (one line): the standard Base64 of the JSON text of an Index (EncodeIndex of logstash/index.h),
// then a line feed; each write replaces the file whole (tools::WriteFileAtomically). See docs/log_index.md.
//
// Thread-safety: record may run beside the check pass and registrations; it reads only atomic monitor and
// watcher values and serialises its own writes. Recovery runs before the record task starts.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logstash/index.h"
#include "tools/result.h"

namespace ozmo::logstash {

class FileWatcherManager;
class FileMonitor;
class Logstash;

inline constexpr char kIndexFileName[] = ".log_index";
inline constexpr int64_t kIndexMaxAgeSeconds = 7200;
inline constexpr std::string_view kErrIndexExpired = "the index record time has expired";
// A real index holds a few hundred bytes per file; a larger one is not read.
inline constexpr size_t kIndexMaxBytes = 1 << 20;

// Whether a head monitor's file of base name `name` may be recorded: not empty, and no decimal digit
// after its last "." (unless that "." is its first character). Rotated backups ("default-sar.1") fail.
bool doFilter(std::string_view name);

class FileOffsetRecorder {
 public:
  // `manager` and `logstash` must outlive the recorder. `index_path` is the index file's full path.
  // `data_dir` is the only directory whose files recovery registers: unset, the metric directory; empty,
  // none.
  FileOffsetRecorder(FileWatcherManager& manager, Logstash& logstash, std::string index_path,
                     std::optional<std::string> data_dir);
  FileOffsetRecorder(const FileOffsetRecorder&) = delete;
  FileOffsetRecorder& operator=(const FileOffsetRecorder&) = delete;

  // Writes the index once: a temporary file in the same directory, synced, then renamed over the index
  // (mode 0644 before the umask), so a crash never leaves a cut index. Failures are logged.
  void record();
  // Reads the index, if there is one, and applies it; failures are logged, one warning each.
  void Recovery();
  // Applies the records of an index written at `timestamp`; records of missing files and of files already
  // registered are passed over, and so, with a warning each, are records of anything but a regular file
  // right in the data directory. Errors: kErrIndexExpired when it is more than two hours old (nothing
  // applied); the first failed registration (later records not applied).
  tools::Result<void> registerIndex(int64_t timestamp, const std::vector<Record>& records);

  const std::string& indexPath() const { return indexPath_; }

 private:
  // Whether `path` names a regular file (not a link) right in the data directory; else why not.
  tools::Result<void> isDataFile(const std::string& path) const;
  // Whether `path` is right in the data directory (a name, not "." or ".."); else why not.
  tools::Result<void> inDataDir(const std::string& path) const;
  // A kill between a writer's roll and its creating the next file leaves the record's path missing while
  // a backup holds the recorded file: the path is made again, empty, so that recovery drains the backup
  // from its offset and a later roll cannot replace it unread. True when the path was made.
  bool restoreRolledAway(const Record& r);

  FileWatcherManager& manager_;
  Logstash& logstash_;
  const std::string indexPath_;
  const std::optional<std::string> dataDir_;
  std::mutex write_mu_;  // One write at a time: the record task's and the stop's.
};

}  // namespace ozmo::logstash
