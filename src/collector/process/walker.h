// The process records the collectors share, the Walker that enumerates them and the CachingWalker that
// keeps the latest two snapshots so that readers can pair each process with its previous record.
//
// Thread-safety: CachingWalker's Tick and Walk may run on different threads at once; Walk holds a read
// lock for the whole iteration, so a Tick's rotation waits for running walks.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tools/result.h"

namespace ozmo::collector::process {

struct Process {
  int64_t PID = 0;
  int64_t PPID = 0;
  std::string Name;     // The program, from the command line.
  std::string Cmdline;  // NUL bytes as blanks, so it normally ends in one blank.
  std::string Comm;
  int64_t Threads = 0;
  uint64_t Utime = 0;  // Clock ticks.
  uint64_t Stime = 0;  // Clock ticks.
  uint64_t RSSKB = 0;
  uint64_t RSSBytesLimit = 0;
  int64_t OpenFilesCount = 0;
  uint64_t OpenFilesLimit = 0;
  std::string State;
  std::string EUserName;
  uint64_t Starttime = 0;  // Clock ticks after boot.
  double TimeStampF = 0;   // Unix seconds when the record was made.
};

// Receives the current record and the previous one of the same process (all zero when there is none).
// The records live only for the call.
using WalkFn = std::function<void(const Process& current, const Process& previous)>;

class Walker {
 public:
  virtual ~Walker() = default;
  virtual tools::Result<void> Walk(const WalkFn& fn) = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual tools::Result<void> Tick() = 0;
};

class CachingWalker final : public Walker, public Ticker {
 public:
  // `source` must outlive the walker.
  explicit CachingWalker(Walker* source);
  CachingWalker(const CachingWalker&) = delete;
  CachingWalker& operator=(const CachingWalker&) = delete;

  // Refreshes the snapshot from the source; on failure logs "walk error", returns the error and keeps the
  // snapshots as they were.
  tools::Result<void> Tick() override;
  // Every record of the latest snapshot with its record from the one before, in no particular order, under
  // the read lock: `fn` must not call Tick. Never fails.
  tools::Result<void> Walk(const WalkFn& fn) override;

 private:
  using Snapshot = std::unordered_map<int64_t, Process>;

  Walker* const source_;                 // Constant after construction.
  mutable std::shared_mutex cacheLock_;  // Guards the two snapshots.
  Snapshot cache_;
  Snapshot previousByPID_;
};

}  // namespace ozmo::collector::process
