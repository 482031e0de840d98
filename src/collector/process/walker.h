// The process records the collectors share, the Walker that enumerates them and the CachingWalker that
// keeps the latest snapshot, each record paired with what the one before knew of its process.
//
// Thread-safety: CachingWalker's Tick and Walk may run on different threads at once (Ticks one at a time);
// Walk holds a read lock for the whole iteration, so a Tick's rotation waits for running walks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/result.h"

namespace ozmo::collector::process {

// An immutable text shared, not copied, by every holder: the walker's cache and the snapshots of one
// command line hold one string between them. Safe to copy and read from any thread.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT: implicit, as a string is.
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT

  const std::string& str() const { return text_ ? *text_ : emptyText(); }
  operator std::string_view() const { return str(); }  // NOLINT
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  size_t find(std::string_view part) const { return str().find(part); }
  // Whether `other` holds the very same string (not only an equal one).
  bool sharesWith(const SharedText& other) const { return text_ == other.text_; }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  static const std::string& emptyText() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> text_;
};

struct Process {
  int64_t PID = 0;
  int64_t PPID = 0;
  std::string Name;  // The program, from the command line.
  // NUL bytes as blanks, so it normally ends in one blank. Bounded when read: one longer than
  // kCmdlineLimit keeps its first and last kCmdlineKeep bytes around kCmdlineCut.
  SharedText Cmdline;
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

inline constexpr size_t kCmdlineLimit = 8192;
inline constexpr size_t kCmdlineKeep = 4096;
inline constexpr std::string_view kCmdlineCut = " ... ";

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
  // snapshot as it was. A process the source gives twice keeps its last record.
  tools::Result<void> Tick() override;
  // Every record of the latest snapshot, by process id, with the record of the tick before (all zero when
  // there is none), under the read lock: `fn` must not call Tick. Of the earlier record only what a change
  // between two ticks is taken from is kept: PID, Starttime, Utime, Stime, TimeStampF and Cmdline; the other
  // fields read zero. Never fails.
  tools::Result<void> Walk(const WalkFn& fn) override;

 private:
  // What the process's record of the tick before holds for readers.
  struct Earlier {
    int64_t PID = 0;
    uint64_t Starttime = 0;
    uint64_t Utime = 0;
    uint64_t Stime = 0;
    double TimeStampF = 0;
    SharedText Cmdline;
  };
  struct Entry {
    Process current;
    Earlier previous;
  };
  // Sorted by PID. A flat array with the earlier records folded in: while a tick builds the next snapshot
  // only two exist, and each is one block that goes back to the system whole when dropped.
  using Snapshot = std::vector<Entry>;

  Walker* const source_;                 // Constant after construction.
  std::mutex tickLock_;                  // One Tick at a time; held, it makes cache_ readable unlocked.
  mutable std::shared_mutex cacheLock_;  // Guards the snapshot.
  Snapshot cache_;
};

}  // namespace ozmo::collector::process
