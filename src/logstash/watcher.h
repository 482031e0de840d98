// The file watcher of one file monitor: reads the complete lines after its committed offset and reports
// them to the server in batches, advancing the committed offset batch by batch. A pass's batches go
// through a pipeline: read here, compressed and sent on threads of the pass, committed in file order.
//
// Thread-safety: a pass (modified) runs under the watcher's lock, which close also takes, so close waits
// for a pass in progress. offset and lastOffset are atomic: the record task reads them without the lock.
// The names and the registered did are constant after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logstash/inode.h"
#include "logstash/report.h"
#include "meta/meta.h"
#include "tools/result.h"
#include "transport/invoker.h"

namespace ozmo::logstash {

// The text of the kNotFound error of a pass whose data id does not resolve; the check pass keeps the file
// at its offset and warns once.
inline constexpr std::string_view kErrNotFound = "not found";
// Followed by the file's path.
inline constexpr std::string_view kErrWatcherClosed = "File watcher has been closed. file: ";
// A batch is sent once its lines total more than this many bytes.
inline constexpr size_t kBatchBytes = 204800;
// The agent's own log file, whose failed reports are retried instead of skipped.
inline constexpr std::string_view kOwnLogSuffix = "ozmo-agent.log";

class FileWatcher {
 public:
  // `invoker` and `info` must outlive the watcher. Offsets start at 0.
  FileWatcher(transport::RequestInvoker& invoker, const meta::Meta& info, std::string server_name,
              std::string handler_name, std::string did);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // A new open watcher with the same invoker, names and did, offsets 0.
  std::unique_ptr<FileWatcher> sibling() const;

  // One pass over the file `parent_dir`/`info.name` up to `info.size`: the complete lines after the
  // committed offset are reported in batches of just over kBatchBytes. Errors: kErrNotFound when the did
  // no longer resolves (nothing else happens); kErrWatcherClosed and the path; the open error; a report's
  // failure (the committed offset then stays at the end of the last batch that went). A read error is
  // logged after the lines before it were sent.
  tools::Result<void> modified(const FileInfo& info, const std::string& parent_dir);

  // Sends one batch. Success, and also a refused batch of a data file (logged with "skip offset"): no
  // error. A failure without an answer, or a refused batch of the agent's own log file: the error.
  tools::Result<void> report(const std::vector<std::string>& lines, const std::string& file_full_path);

  // Final: the watcher refuses every later pass. Waits for a pass in progress.
  void close();
  bool isClosed() const { return closed_.load(); }

  // The did as it resolves now: empty when it no longer stands for a device.
  std::string resolveDid() const { return info_.ResolveDataId(did_); }
  // True the first time since the did last resolved: the warning about it is given once.
  bool markUnresolved() { return !unresolved_.exchange(true); }

  int64_t offset() const { return offset_.load(); }
  int64_t lastOffset() const { return lastOffset_.load(); }
  // Recovery's restored position: both offsets. Takes the lock.
  void setOffsets(int64_t offset);

  const std::string& did() const { return did_; }
  const std::string& serverName() const { return serverName_; }
  const std::string& handlerName() const { return handlerName_; }

 private:
  // One report's lines, its document's headers and that document compressed; `end` is the offset just
  // past its last line.
  struct Batch {
    ReportBody body;
    int64_t end = 0;
    std::string rid;
    std::map<std::string, std::string> headers;
    std::string gzip;  // Empty until encoded.
  };

  tools::Result<void> pass(const FileInfo& info, const std::string& path);
  // The request's headers for this did and request id, as NewRequest gives them now.
  std::map<std::string, std::string> headersFor(std::string did, const std::string& rid) const;
  // Builds and compresses the document for `did`. Errors: the compression's (logged).
  tools::Result<void> encode(Batch& batch, std::string did, const std::string& path) const;
  // encode for the did as it resolves now; nothing while it does not resolve.
  tools::Result<void> prepare(Batch& batch, const std::string& path) const;
  // Sends a batch, encoded ahead or not: its document is rebuilt only when the headers changed since.
  // Results as report's.
  tools::Result<void> send(Batch& batch, const std::string& path);

  transport::RequestInvoker& transport_;
  const meta::Meta& info_;
  const std::string serverName_;
  const std::string handlerName_;
  const std::string did_;

  std::mutex mutex_;                    // Held for a whole pass and by close.
  std::atomic<int64_t> offset_{0};      // Read position; equals lastOffset_ between passes.
  std::atomic<int64_t> lastOffset_{0};  // Committed position.
  std::atomic<bool> closed_{false};
  std::atomic<bool> unresolved_{false};
};

}  // namespace ozmo::logstash
