// The Walker over a /proc tree: keeps the user-space daemons (a parent chain that reaches process 1, no
// controlling terminal) and describes each in a Process record. Each cycle reads only a process's stat;
// command line, comm, user, open-files limit and descriptor count change rarely (or feed nothing written)
// and are cached together for up to a minute per process (process id and start time, so a reused id never
// shows its predecessor's facts). Each process's minute has its own phase, so the re-reads are spread over
// the cycles rather than all falling due in one. On the real /proc, system calls stand in for files where
// they give the same value: comm is the name in stat, the effective user the owner of the process's
// directory, the open-files limit from prlimit.
//
// Thread-safety: Walk may run on several threads at once; the caches are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/process/expiring_cache.h"
#include "collector/process/walker.h"
#include "tools/fs/fs.h"
#include "tools/result.h"

namespace ozmo::collector::process {

struct WalkerOptions {
  std::string proc_root = "/proc";
  std::string passwd_path = "/etc/passwd";  // The user database the user names come from.
  tools::fs::Interface* fs = nullptr;       // Null: tools::fs::Default(). Must outlive the walker.
  std::chrono::seconds cache_ttl{60};
  ExpiringCache<int>::Now clock = nullptr;  // For the caches; null: the steady clock.
};

// What a walk needs of /proc/<pid>/stat.
struct StatInfo {
  std::string comm;  // Between the first "(" and the last ")".
  std::string state;
  int64_t ppid = 0;
  int64_t tty_nr = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t num_threads = 0;
  uint64_t starttime = 0;
  uint64_t rss_pages = 0;
  uint64_t rsslim = 0;
};

// What a walk needs of /proc/<pid>/status.
struct StatusInfo {
  int64_t ppid = 0;
  uint32_t euid = 0;
  uint64_t vm_rss_kb = 0;  // 0 when the line is missing (kernel threads, zombies).
};

// Parse the files' text; truncated or garbled text is an error.
tools::Result<StatInfo> parseStat(std::string_view text);
tools::Result<StatusInfo> parseStatus(std::string_view text);

// The soft limit of "Max open files" of a limits file; 0 when the line is missing. A read failure is
// returned.
tools::Result<uint64_t> readLimits(tools::fs::Interface& fs, const std::string& path);

struct CmdlineInfo {
  SharedText cmdline;
  std::string name;
};

// `text` bounded for a command line: kept whole up to kCmdlineLimit bytes, otherwise its first and last
// kCmdlineKeep bytes joined by kCmdlineCut, each cut back to a UTF-8 character boundary.
std::string boundCmdline(std::string_view text);

class ProcWalker final : public Walker {
 public:
  explicit ProcWalker(WalkerOptions options = {});
  ProcWalker(const ProcWalker&) = delete;
  ProcWalker& operator=(const ProcWalker&) = delete;

  // Calls `fn` once per kept process in directory order, always with a zero previous record. Fails only when
  // the process root cannot be listed; a process that cannot be read is skipped.
  tools::Result<void> Walk(const WalkFn& fn) override;

  // The command line (NUL bytes as blanks, bounded by boundCmdline as it is read, so a huge one never
  // sits in memory whole) and the program name (up to the first NUL, within the kept head); for an empty
  // or unreadable command line, no command line and "[<comm>]", or "(unknown)" without comm.
  CmdlineInfo readCmdline(int64_t pid);
  // The comm text without line feeds; empty when unreadable.
  std::string readComm(int64_t pid);

 private:
  struct WalkState;

  std::string pidPath(int64_t pid, std::string_view file) const;
  bool isUserProcess(int64_t pid, int64_t ppid, WalkState& state);
  const std::string& userName(uint32_t uid, WalkState& state);

  const std::string procRoot_;  // Constant after construction.
  const std::string passwdPath_;
  tools::fs::Interface& fs_;
  struct FileCounts {
    uint64_t limit = 0;  // Soft "Max open files".
    int64_t open = 0;    // Descriptors.
  };

  // What a process's cache entry holds: read together when it is first seen or its entry expired.
  struct Facts {
    std::string user;
    FileCounts files;
    CmdlineInfo cmdline;
    std::string comm;
  };
  // The facts of `pid` read afresh; none when its status, descriptor directory or limits cannot be read.
  std::optional<Facts> readFacts(int64_t pid, WalkState& state);
  // The effective user of `pid`, as its status file tells it.
  tools::Result<uint32_t> effectiveUID(int64_t pid);
  // The soft "Max open files" of `pid` (0 for unlimited), as its limits file tells it.
  tools::Result<uint64_t> openFilesLimit(int64_t pid);

  const bool ownProc_;  // procRoot_ is this pid namespace's real /proc: system calls may stand in for files.
  const uint64_t pageKB_;
  ExpiringCache<Facts> factsCache_;
};

}  // namespace ozmo::collector::process
