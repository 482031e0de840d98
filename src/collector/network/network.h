// The connection collector: every period it writes one line to default-network listing, for each process
// of the caching walker's latest snapshot, the TCP connections (IPv4 and IPv6) whose sockets the process
// holds. Table entries are matched to descriptors by socket inode; each distinct table (one per network
// namespace) is parsed once per cycle, the agent's own namespace's told by the kernel's socket diagnostics
// where they answer: the same entries, for a fraction of the text table's cost.
//
// Listing a process's descriptors costs a system call per descriptor, and most processes' descriptors stay
// as they were for long. On a /proc that reports a process's descriptor count as the size of its fd
// directory, a listing of socket descriptors is used again while nothing says it changed: it is listed
// afresh when the process is first seen (process id and start time), when its count differs, when a socket
// it held has left its table, when its namespace's table holds a socket no process's listing (or an
// earlier look) accounts for, and at the latest after descriptor_ttl, at a phase of its own. What this
// cannot see is a descriptor replaced by another for a socket listed already (dup2 onto a live descriptor):
// that shows by the next re-listing.
//
// Thread-safety: Start, Stop and IsStopped may be called from any thread. Report runs on the collector's
// task; call it from elsewhere only while no tick can come (tests, benchmarks).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/common/datafile.h"
#include "collector/network/tcp_table.h"
#include "collector/process/walker.h"
#include "service/lifecycle.h"
#include "service/periodic.h"
#include "tools/cache/filecache.h"
#include "tools/fs/fs.h"
#include "tools/result.h"

namespace ozmo::collector::network {

struct CollectorOptions {
  std::string proc_root = "/proc";
  std::string output_dir;  // Empty: tools::GetMetricDirectory(), looked up at start.
  std::int64_t data_file_size = common::kDefaultRollingDataFileSize;  // Bytes at which it is rolled.
  std::chrono::nanoseconds period = std::chrono::seconds(10);
  tools::fs::Interface* fs = nullptr;  // Null: tools::fs::Default(). Must outlive the collector.
  // Whether tcp6 tables are read; unset: whether <proc_root>/self/net/tcp6 opens.
  std::optional<bool> ipv6;
  // How long a process's listing of descriptors may be used again while nothing says it changed; zero
  // lists every process's descriptors every cycle.
  std::chrono::seconds descriptor_ttl{60};
  std::function<std::chrono::steady_clock::time_point()> clock;  // For descriptor_ttl; null: steady clock.
};

class Collector final : public service::LifeCycle {
 public:
  // `walker` (the shared CachingWalker, never refreshed here) and `logstasher` (may be null) must outlive
  // the collector.
  Collector(process::Walker* walker, common::LogRegistrar* logstasher, CollectorOptions options = {});
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Launches the task.
  tools::Result<void> Start() override { return periodic_.Start(); }
  // Logs "network stop" and waits for the task.
  tools::Result<void> Stop() override { return periodic_.Stop(); }
  bool IsStopped() const { return periodic_.IsStopped(); }

  // One cycle: one line when the walker holds at least one process.
  void Report();

  // The connection table of a process: its tcp and tcp6 tables, parsed once per cycle per namespace.
  tools::Result<std::shared_ptr<const ConnectionTable>> getConnections(int64_t pid);
  // The same from the tables below `dir` (<proc>/<pid> or <proc>/<pid>/task/<tid>).
  tools::Result<std::shared_ptr<const ConnectionTable>> connectionsAt(const std::string& dir);

  bool ipv6IsSupported() const { return ipv6IsSupported_; }

 private:
  using TablePtr = std::shared_ptr<const ConnectionTable>;
  using TimePoint = std::chrono::steady_clock::time_point;
  // A process's socket descriptors as last listed: heldSockets_[first, first + n). Compact, as there is
  // one for nearly every process.
  struct Held {
    int32_t pid = 0;
    uint32_t count = 0;  // Descriptors when listed.
    uint64_t start = 0;
    uint32_t table = 0;  // The key of its tcp table then (proc inode numbers have 32 bits).
    uint32_t net = 0;    // Its network namespace then (the inode); 0 when not told.
    uint32_t due = 0;    // The steady clock's second from which it is listed afresh.
    uint32_t first = 0;
    uint32_t n = 0;
  };
  // Set in an inode of heldSockets_ that its table held when the line was written.
  static constexpr uint64_t kMatched = uint64_t{1} << 63;
  // One walked process in a cycle.
  struct Seen {
    int64_t pid = 0;
    uint64_t start = 0;
    int64_t count = 0;           // The fd directory's size before listing; 0 when unknown.
    const Held* held = nullptr;  // The listing used again; null when listed this cycle.
    std::string thread_dir;      // Set when a live thread's directory stood in for the process's.
    std::optional<tools::Error> list_error;
    size_t entries = 0;
    std::vector<uint64_t> sockets;  // Those listed this cycle; those of `held` otherwise.
    uint64_t table_key = 0;
    uint64_t net = 0;
    std::optional<tools::Result<TablePtr>> table;  // Once looked up.
    // Its listing for the next cycle, as keep() makes it: in heldSockets_[first, first + n) then.
    bool keeps = false;
    uint32_t due = 0;
    uint32_t first = 0;
    uint32_t n = 0;
  };

  static size_t socketCount(const Seen& s) { return s.held != nullptr ? s.held->n : s.sockets.size(); }
  template <class Fn>
  void forEachSocket(const Seen& s, Fn fn) const {
    if (s.held == nullptr) {
      for (uint64_t inode : s.sockets) fn(inode);
      return;
    }
    for (uint32_t i = s.held->first; i < s.held->first + s.held->n; ++i) fn(heldSockets_[i] & ~kMatched);
  }
  tools::Result<TablePtr> tableAt(const std::string& dir, uint64_t* key);
  // The key of this process's own namespace's table, whose sockets the kernel's socket diagnostics tell.
  uint64_t ownTableKey();
  // The table of `key`, read below `dir` unless this cycle has it.
  tools::Result<TablePtr> tableOfKey(const std::string& dir, uint64_t key);
  // ownTableKey() when `net` is the agent's own namespace; 0 otherwise.
  uint64_t keyByNamespace(uint64_t net);
  // Those sockets into `table`; false when they cannot be told so.
  bool dumpOwnTables(ConnectionTable* table);
  static std::string tableName(uint64_t key);
  // "<pid>/<below>": a process's entry relative to proc_root, built on the stack, as one is made for nearly
  // every process every cycle.
  class EntryName {
   public:
    EntryName(int64_t pid, std::string_view below);
    const char* c_str() const { return text_.data(); }

   private:
    std::array<char, 64> text_;
  };
  // The inode of the network namespace that the link <proc>/<ns_net> names; 0 when it cannot be told.
  uint64_t netNamespace(const char* ns_net) const;
  std::string pidDir(int64_t pid) const;
  std::string dirOf(const Seen& s) const { return s.thread_dir.empty() ? pidDir(s.pid) : s.thread_dir; }
  const Held* findHeld(int64_t pid) const;
  // Whether the kept listing of `s` holds this cycle (then set in `s`); tells `s.count` when it looks.
  bool useKept(Seen& s, uint64_t tick_second);
  // Lists the process's socket descriptors (its count as the listing found it) and, when listings are
  // kept, looks up its table.
  void list(Seen& s);
  // Lists afresh every kept listing of a namespace whose table holds a socket none accounts for.
  void listForUnexplained(std::vector<Seen>& seen);
  const tools::Result<TablePtr>& tableOf(Seen& s);
  void appendConnections(Seen& s, std::string& line);
  void keep(std::vector<Seen>& seen, TimePoint now);
  // <proc>/<pid>/task/<tid> of a thread with descriptors, other than the main one.
  std::optional<std::string> liveThreadDir(int64_t pid);

  process::Walker* const walker_;  // Constant after construction.
  const CollectorOptions options_;
  tools::fs::Interface& fs_;
  const std::unique_ptr<tools::fs::Dir> proc_;  // proc_root.
  const bool ipv6IsSupported_;
  const bool keepListings_;  // descriptor_ttl is set and fd directories report their counts.
  // Used by Report only.
  std::unique_ptr<tools::cache::FileCache> netFileCache_;
  std::optional<uint64_t> ownTableKey_;  // Once looked up; 0 when it cannot be told.
  std::optional<uint64_t> ownNet_;       // The agent's namespace, once looked up; 0 when not told.
  std::vector<Held> held_;               // By process id.
  std::vector<uint64_t> heldSockets_;
  // The sockets of the cycle before, kept for their room: the next cycle's are built in it. The next
  // listings are made in the cycle's records and copied into held_ once it is no longer read: a second
  // list of all processes would stay resident between the cycles.
  std::vector<uint64_t> spareSockets_;
  // Per table key, the sockets of the last cycle's table that no walked process held.
  std::unordered_map<uint64_t, std::vector<uint64_t>> unowned_;
  common::DataFile data_;       // Its path is resolved by Start, before the task starts.
  service::Periodic periodic_;  // Last: its task is joined before the members it uses go.
};

}  // namespace ozmo::collector::network
