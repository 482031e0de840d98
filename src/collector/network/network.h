// The connection collector: every period it writes one line to default-network listing, for each process
// of the caching walker's latest snapshot, the TCP connections (IPv4 and IPv6) whose sockets the process
// holds. Table entries are matched to descriptors by socket inode; each distinct table (one per network
// namespace) is parsed once per cycle.
//
// Thread-safety: Start, Stop and IsStopped may be called from any thread. Report runs on the collector's
// task; call it from elsewhere only while no tick can come (tests, benchmarks).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "collector/common/datafile.h"
#include "collector/process/walker.h"
#include "service/lifecycle.h"
#include "service/periodic.h"
#include "tools/cache/filecache.h"
#include "tools/fs/fs.h"
#include "tools/result.h"

namespace ozmo::collector::network {

// An IP address: 4 bytes for IPv4, 16 for IPv6.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;
};

// Dotted decimal for IPv4 and IPv4-mapped IPv6; otherwise eight lowercase hexadecimal groups with the
// longest run of two or more zero groups (the first on a tie) as "::".
std::string ipString(const IP& ip);

struct Connection {
  IP LocalAddress;
  uint16_t LocalPort = 0;
  IP RemoteAddress;
  uint16_t RemotePort = 0;
  uint64_t Inode = 0;
  unsigned State = 0;  // The kernel's TCP state, 1 (established) to 11 (closing).
};

// Socket inode to connection.
using ConnectionTable = std::unordered_map<uint64_t, Connection>;

// Adds the entries of a /proc/net/tcp or tcp6 text to `table`. Header, short and garbled lines, states
// outside 1..11 and inodes 0 and 1 are left out; an inode already in the table is kept.
void parseTcpTable(std::string_view text, ConnectionTable* table);

struct CollectorOptions {
  std::string proc_root = "/proc";
  std::string output_dir;  // Empty: tools::GetMetricDirectory(), looked up at start.
  std::chrono::nanoseconds period = std::chrono::seconds(10);
  tools::fs::Interface* fs = nullptr;  // Null: tools::fs::Default(). Must outlive the collector.
  // Whether tcp6 tables are read; unset: whether <proc_root>/self/net/tcp6 opens.
  std::optional<bool> ipv6;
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
  void appendConnections(int64_t pid, std::string& line);
  // <proc>/<pid>/task/<tid> of a thread with descriptors, other than the main one.
  std::optional<std::string> liveThreadDir(int64_t pid);
  // The sockets among the descriptors of `fd_dir`: straight from the system on the real file system,
  // otherwise through fs_ entry by entry (each stat-ed by path).
  tools::Result<tools::fs::SocketList> listSockets(const std::string& fd_dir);

  process::Walker* const walker_;  // Constant after construction.
  const CollectorOptions options_;
  tools::fs::Interface& fs_;
  const bool direct_;  // fs_ is the plain real file system.
  const bool ipv6IsSupported_;
  // Used by Report only.
  std::unique_ptr<tools::cache::FileCache> netFileCache_;
  common::DataFile data_;       // Its path is resolved by Start, before the task starts.
  service::Periodic periodic_;  // Last: its task is joined before the members it uses go.
};

}  // namespace ozmo::collector::network
