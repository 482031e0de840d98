#include "collector/network/network.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "collector/process/expiring_cache.h"
#include "tools/clock.h"
#include "tools/log.h"
#include "tools/metrics.h"
#include "tools/text.h"

namespace ozmo::collector::network {

namespace log = ozmo::tools::log;

namespace {

constexpr char kHandlerName[] = "networkLog";
// Longer than any line of the tcp tables (150 bytes for tcp, about 180 for tcp6).
constexpr size_t kTableRecordLimit = 512;

}  // namespace

Collector::Collector(process::Walker* walker, common::LogRegistrar* logstasher, CollectorOptions options)
    : walker_(walker),
      options_(std::move(options)),
      fs_(options_.fs != nullptr ? *options_.fs : tools::fs::Default()),
      proc_(fs_.OpenDir(options_.proc_root)),
      ipv6IsSupported_(options_.ipv6.has_value()
                           ? *options_.ipv6
                           : fs_.Open(options_.proc_root + "/self/net/tcp6").has_value()),
      keepListings_(options_.descriptor_ttl.count() > 0 && fs_.CountsDescriptors(options_.proc_root)),
      netFileCache_(tools::cache::NewFileCache()),
      data_(options_.output_dir, "network", kHandlerName, logstasher, options_.data_file_size),
      periodic_({.start_checks = [this]() -> tools::Result<void> {
                   (void)data_.Path();
                   return {};
                 },
                 .stop_log = "network stop",
                 .tasks = {{.period = options_.period,
                            .cycle =
                                [this] {
                                  log::Debug("network: collect");
                                  tools::metrics::CycleTimer timer("network");
                                  Report();
                                  // The pages the cycle's tables and records took go back: this cycle
                                  // may end after the process collector's trim, and they would stay
                                  // resident until its next one.
                                  ::malloc_trim(0);
                                },
                            .guard_label = "network",
                            .thread_name = "network",
                            .done_log = "network done, stop"}}}) {}

Collector::~Collector() = default;

std::string Collector::pidDir(int64_t pid) const { return fmt::format("{}/{}", options_.proc_root, pid); }

tools::Result<std::shared_ptr<const ConnectionTable>> Collector::getConnections(int64_t pid) {
  return connectionsAt(pidDir(pid));
}

tools::Result<std::shared_ptr<const ConnectionTable>> Collector::connectionsAt(const std::string& dir) {
  uint64_t key = 0;
  return tableAt(dir, &key);
}

std::string Collector::tableName(uint64_t key) { return fmt::format("{}-uniq", key); }

tools::Result<Collector::TablePtr> Collector::tableAt(const std::string& dir, uint64_t* key) {
  struct stat st;
  if (auto r = fs_.Stat(dir + "/net/tcp", &st); !r) return tools::Fail(r.error());
  // A namespace registers its tcp and tcp6 entries together, so the tcp inode alone tells namespaces
  // apart: the tcp6 status would cost a path walk per socket-holding process and add nothing to the key.
  *key = st.st_ino;
  return tableOfKey(dir, st.st_ino);
}

tools::Result<Collector::TablePtr> Collector::tableOfKey(const std::string& dir, uint64_t key) {
  const std::string tcp = dir + "/net/tcp";
  const std::string tcp6 = tcp + "6";
  const std::string name = tableName(key);
  if (auto cached = tools::cache::GetAs<ConnectionTable>(*netFileCache_, name)) return cached;

  auto table = std::make_shared<ConnectionTable>();
  if (key == ownTableKey() && dumpOwnTables(table.get())) {
    TablePtr shared = std::move(table);
    netFileCache_->Cache(name, shared);
    return shared;
  }
  table->clear();
  auto parse = [&](const std::string& path) {
    return fs_.ReadProcTable(path, kTableRecordLimit,
                             [&](std::string_view text) { parseTcpTable(text, table.get()); });
  };
  if (auto r = parse(tcp); !r) return tools::Fail(r.error());
  if (ipv6IsSupported_) {
    if (auto r = parse(tcp6); !r) return tools::Fail(r.error());
  }
  TablePtr shared = std::move(table);
  netFileCache_->Cache(name, shared);
  return shared;
}

uint64_t Collector::ownTableKey() {
  if (!ownTableKey_) {
    struct stat st;
    ownTableKey_ = fs_.IsOwnProc(options_.proc_root) && fs_.Stat(options_.proc_root + "/self/net/tcp", &st)
                       ? st.st_ino
                       : 0;
  }
  return *ownTableKey_;
}

uint64_t Collector::keyByNamespace(uint64_t net) {
  if (!ownNet_) ownNet_ = ownTableKey() != 0 ? netNamespace("self/ns/net") : 0;
  return net != 0 && net == *ownNet_ ? ownTableKey() : 0;
}

bool Collector::dumpOwnTables(ConnectionTable* table) {
  return fs_.ForEachTcpSocket(ipv6IsSupported_ ? AF_UNSPEC : AF_INET, [table](const tools::fs::TcpSocket& s) {
    addTcpSocket(s, s.family == AF_INET ? 4 : 16, table);
  });
}

// Returns the first such thread in listing order, or nothing when the task directory cannot be
// read or no other thread shows a descriptor.
std::optional<std::string> Collector::liveThreadDir(int64_t pid) {
  const std::string tasks = fmt::format("{}/{}/task", options_.proc_root, pid);
  auto tids = fs_.ReadDirNames(tasks);
  if (!tids) return std::nullopt;
  const std::string main_tid = std::to_string(pid);
  for (const std::string& tid : *tids) {
    if (tid == main_tid) continue;
    std::string dir = fmt::format("{}/{}", tasks, tid);
    auto names = fs_.ReadDirNames(dir + "/fd");
    // A thread that cannot be listed, for instance because it has just exited, is passed over.
    if (names && !names->empty()) return dir;
  }
  return std::nullopt;
}

void Collector::list(Seen& s) {
  s.held = nullptr;
  s.thread_dir.clear();
  s.table.reset();
  s.table_key = 0;
  s.net = 0;
  auto listed = proc_->ListSockets(EntryName(s.pid, "fd").c_str());
  // A process whose main thread has exited while others live on shows neither descriptors nor tables
  // there; a live thread's directory shows the process's (threads share them).
  if (!listed || listed->entries == 0) {
    if (auto thread_dir = liveThreadDir(s.pid)) {
      s.thread_dir = std::move(*thread_dir);
      listed = fs_.ListSockets(s.thread_dir + "/fd");
    }
  }
  if (!listed) {
    s.list_error = listed.error();
    s.entries = 0;
    s.sockets.clear();
    return;
  }
  s.list_error.reset();
  s.count = listed->size;
  s.entries = listed->entries;
  s.sockets = std::move(listed->inodes);
  if (!keepListings_) return;  // The table is looked up when written, as only sockets need it.
  // In the agent's own namespace, the namespace tells the table's key for less than the table file's status.
  const bool tell = s.thread_dir.empty() && (!s.sockets.empty() || ownTableKey() != 0);
  const uint64_t net = tell ? netNamespace(EntryName(s.pid, "ns/net").c_str()) : 0;
  const uint64_t own = keyByNamespace(net);
  if (!s.sockets.empty()) {
    s.net = net;
    if (own != 0) {
      s.table_key = own;
      s.table = tableOfKey(dirOf(s), own);
    } else {
      s.table = tableAt(dirOf(s), &s.table_key);
    }
    return;
  }
  // No socket: only the table's key, to tell which namespace's new sockets could be this process's.
  struct stat st;
  if (own != 0) {
    s.table_key = own;
  } else if (fs_.Stat(dirOf(s) + "/net/tcp", &st)) {
    s.table_key = st.st_ino;
  }
}

Collector::EntryName::EntryName(int64_t pid, std::string_view below) {
  char* end = std::to_chars(text_.data(), text_.data() + 24, pid).ptr;
  *end++ = '/';
  below = below.substr(0, static_cast<size_t>(text_.data() + text_.size() - 1 - end));
  end = std::copy(below.begin(), below.end(), end);
  *end = 0;
}

uint64_t Collector::netNamespace(const char* ns_net) const {
  char buf[64];
  auto got = proc_->ReadLink(ns_net, buf, sizeof buf);  // "net:[<inode>]"
  if (!got || *got >= sizeof buf) return 0;
  const std::string_view link(buf, *got);
  if (!link.starts_with("net:[")) return 0;
  uint64_t inode = 0;
  return tools::ParseNumber(link.substr(5, link.size() - 6), inode) ? inode : 0;
}

const tools::Result<Collector::TablePtr>& Collector::tableOf(Seen& s) {
  if (!s.table) s.table = tableAt(dirOf(s), &s.table_key);
  return *s.table;
}

void Collector::appendConnections(Seen& s, std::string& line) {
  const int64_t pid = s.pid;
  if (s.list_error) {
    // Reported only for a process whose namespace has connections, as if the tables had been read first.
    const auto& table = tableOf(s);
    if (!table) {
      log::Debug("get connections [pid:{}] error : {}", pid, table.error().text());
    } else if ((*table)->empty()) {
      log::Debug("can not get conn from /proc/pid/net/tcp|tcp6");
    } else {
      fmt::print("{}\n", s.list_error->text());
    }
    return;
  }
  if (socketCount(s) == 0) return;
  const auto& table = tableOf(s);
  if (!table) {
    log::Debug("get connections [pid:{}] error : {}", pid, table.error().text());
    return;
  }
  if ((*table)->empty()) {
    log::Debug("can not get conn from /proc/pid/net/tcp|tcp6");
    return;
  }
  bool wrote = false;
  auto out = std::back_inserter(line);
  forEachSocket(s, [&](uint64_t inode) {
    auto it = (*table)->find(inode);
    if (it == (*table)->end()) return;
    if (!wrote) {
      fmt::format_to(out, "{}@$tcp@^", pid);
      wrote = true;
    }
    appendConnection(line, it->second);
  });
  if (wrote) line.append("@!");
}

void Collector::Report() {
  netFileCache_->ClearAll();
  const int64_t now = tools::UnixSeconds();
  std::vector<process::ProcessKey> walked;
  (void)walker_->Walk([&](const process::Process& cur, const process::Process&) {
    walked.push_back({cur.PID, cur.Starttime});
  });
  if (walked.empty()) return;
  // One block, sized once: a cycle's records go back to the system whole when it ends.
  std::vector<Seen> seen(walked.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    seen[i].pid = walked[i].pid;
    seen[i].start = walked[i].start_time;
  }
  walked = {};
  const TimePoint tick = options_.clock ? options_.clock() : std::chrono::steady_clock::now();
  const uint64_t tickSecond = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count());
  for (Seen& s : seen) {
    if (!keepListings_ || !useKept(s, tickSecond)) list(s);
  }
  if (keepListings_) listForUnexplained(seen);
  std::string line;
  line.reserve(16 * 1024);
  fmt::format_to(std::back_inserter(line), "{}@#", now);
  for (Seen& s : seen) appendConnections(s, line);
  data_.Write(line);
  if (keepListings_) keep(seen, tick);
  // The tables are read afresh next cycle anyway: they need not sit in memory until then.
  netFileCache_->ClearAll();
}

}  // namespace ozmo::collector::network
