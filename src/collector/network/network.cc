#include "collector/network/network.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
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
constexpr tools::CharSet kTableBlank(" ");
// Fields of a table line up to the inode.
constexpr int kTableFields = 10;
// Longer than any line of the tcp tables (150 bytes for tcp, about 180 for tcp6).
constexpr size_t kTableRecordLimit = 512;

// Any byte that is not a hexadecimal digit counts as 0.
unsigned hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

uint64_t parseHex(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v << 4 | hexDigit(c);
  return v;
}

uint64_t parseDec(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(static_cast<unsigned char>(c) - '0');
  return v;
}

// "0100007F:0277": the address in 32-bit words of 8 digits, each word's bytes in reverse order.
bool parseAddress(std::string_view field, IP* ip, uint16_t* port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  ip->len = static_cast<uint8_t>(hex.size() / 2);
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    for (size_t k = 0; k < 4; ++k) {
      const char* d = hex.data() + word * 8 + k * 2;
      ip->bytes[word * 4 + (3 - k)] = static_cast<uint8_t>(hexDigit(d[0]) << 4 | hexDigit(d[1]));
    }
  }
  *port = static_cast<uint16_t>(parseHex(field.substr(colon + 1)) & 0xFFFF);
  return true;
}

void parseLine(std::string_view line, ConnectionTable* table) {
  std::string_view f[kTableFields];
  for (int n = 0; n < kTableFields; ++n) {
    f[n] = tools::NextField(line, kTableBlank);
    if (line.empty()) return;            // No blank follows: the field is not taken, and the line is short.
    if (n == 0 && f[0] == "sl") return;  // The header.
  }
  const uint64_t state = parseHex(f[3]);
  if (state < 1 || state > 11) return;
  Connection c;
  c.State = static_cast<unsigned>(state);
  if (!parseAddress(f[1], &c.LocalAddress, &c.LocalPort) ||
      !parseAddress(f[2], &c.RemoteAddress, &c.RemotePort)) {
    return;
  }
  c.Inode = parseDec(f[9]);
  if (c.Inode == 0 || c.Inode == 1) return;  // Time-wait entries hold no socket.
  if (!table->try_emplace(c.Inode, c).second) log::Debug("dup inode : {}\n", c.Inode);
}

void appendIPv4(std::string& out, const uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

std::string ipString(const IP& ip) {
  std::string out;
  const uint8_t* b = ip.bytes.data();
  if (ip.len == 4) {
    appendIPv4(out, b);
    return out;
  }
  if (ip.len != 16) return "<nil>";
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) {
    appendIPv4(out, b + 12);
    return out;
  }
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  int best = -1, best_len = 1;  // A single zero group is not shortened.
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    if (e - k > best_len) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  auto it = std::back_inserter(out);
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out.append("::");
      k += best_len - 1;
      continue;
    }
    if (k > 0 && k != best + best_len) out.push_back(':');
    fmt::format_to(it, "{:x}", g[k]);
  }
  return out;
}

void parseTcpTable(std::string_view text, ConnectionTable* table) {
  tools::ForEachLine(text, [table](std::string_view line) { parseLine(line, table); });
}

Collector::Collector(process::Walker* walker, common::LogRegistrar* logstasher, CollectorOptions options)
    : walker_(walker),
      options_(std::move(options)),
      fs_(options_.fs != nullptr ? *options_.fs : tools::fs::Default()),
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
  const std::string tcp = dir + "/net/tcp";
  const std::string tcp6 = tcp + "6";
  struct stat st;
  if (auto r = fs_.Stat(tcp, &st); !r) return tools::Fail(r.error());
  // A namespace registers its tcp and tcp6 entries together, so the tcp inode alone tells namespaces
  // apart: the tcp6 status would cost a path walk per socket-holding process and add nothing to the key.
  *key = st.st_ino;
  const std::string name = tableName(st.st_ino);
  if (auto cached = tools::cache::GetAs<ConnectionTable>(*netFileCache_, name)) return cached;

  auto table = std::make_shared<ConnectionTable>();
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

std::optional<std::string> Collector::liveThreadDir(int64_t pid) {
  const std::string tasks = fmt::format("{}/{}/task", options_.proc_root, pid);
  auto tids = fs_.ReadDirNames(tasks);
  if (!tids) return std::nullopt;
  const std::string main_tid = std::to_string(pid);
  for (const std::string& tid : *tids) {
    if (tid == main_tid) continue;
    std::string dir = fmt::format("{}/{}", tasks, tid);
    auto names = fs_.ReadDirNames(dir + "/fd");
    if (names && !names->empty()) return dir;
  }
  return std::nullopt;
}

const Collector::Held* Collector::findHeld(int64_t pid) const {
  auto it =
      std::lower_bound(held_.begin(), held_.end(), pid, [](const Held& h, int64_t p) { return h.pid < p; });
  return it != held_.end() && it->pid == pid ? &*it : nullptr;
}

void Collector::list(Seen& s) {
  s.held = nullptr;
  s.thread_dir.clear();
  s.table.reset();
  s.table_key = 0;
  s.net = 0;
  const std::string dir = pidDir(s.pid);
  auto listed = fs_.ListSockets(dir + "/fd", s.count > 0 ? static_cast<size_t>(s.count) : 0);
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
  s.entries = listed->entries;
  s.sockets = std::move(listed->inodes);
  if (!keepListings_) return;  // The table is looked up when written, as only sockets need it.
  if (!s.sockets.empty()) {
    s.table = tableAt(dirOf(s), &s.table_key);
    if (s.thread_dir.empty()) s.net = netNamespace(s.pid);
    return;
  }
  // No socket: only the table's key, to tell which namespace's new sockets could be this process's.
  struct stat st;
  if (fs_.Stat(dirOf(s) + "/net/tcp", &st)) s.table_key = st.st_ino;
}

uint64_t Collector::netNamespace(int64_t pid) const {
  auto link = fs_.ReadLink(pidDir(pid) + "/ns/net");  // "net:[<inode>]"
  if (!link || !link->starts_with("net:[")) return 0;
  return parseDec(std::string_view(*link).substr(5, link->size() - 6));
}

const tools::Result<Collector::TablePtr>& Collector::tableOf(Seen& s) {
  if (!s.table) s.table = tableAt(dirOf(s), &s.table_key);
  return *s.table;
}

void Collector::listForUnexplained(std::vector<Seen>& seen) {
  // The tables of this cycle, including those of namespaces whose kept listings hold no socket.
  std::unordered_map<uint64_t, TablePtr> tables;
  for (Seen& s : seen) {
    if (s.table && *s.table) tables.emplace(s.table_key, **s.table);
  }
  for (Seen& s : seen) {
    if (s.held == nullptr || socketCount(s) > 0 || tables.contains(s.table_key)) continue;
    const uint64_t was = s.table_key;
    auto table = tableAt(pidDir(s.pid), &s.table_key);
    if (table) tables.emplace(s.table_key, *table);
    if (!table || s.table_key != was) list(s);  // Gone, or in another namespace now.
  }
  // Every socket some walked process holds, sorted; a listing made below adds its sockets at the end.
  std::vector<uint64_t> explained;
  for (const Seen& s : seen) forEachSocket(s, [&](uint64_t inode) { explained.push_back(inode); });
  std::sort(explained.begin(), explained.end());
  size_t sorted = explained.size();
  auto isExplained = [&](uint64_t inode) {
    if (sorted != explained.size()) {
      std::sort(explained.begin(), explained.end());
      sorted = explained.size();
    }
    return std::binary_search(explained.begin(), explained.end(), inode);
  };
  std::unordered_map<uint64_t, std::vector<uint64_t>> unowned;
  std::vector<uint64_t> pending;
  for (const auto& [key, table] : tables) pending.push_back(key);
  while (!pending.empty()) {
    const uint64_t key = pending.back();
    pending.pop_back();
    if (unowned.contains(key)) continue;
    const TablePtr& table = tables.at(key);
    const std::vector<uint64_t>& known = unowned_[key];
    const bool fresh = std::any_of(table->begin(), table->end(), [&](const auto& entry) {
      return !isExplained(entry.first) && !std::binary_search(known.begin(), known.end(), entry.first);
    });
    if (fresh) {
      for (Seen& s : seen) {
        if (s.held == nullptr || s.table_key != key) continue;
        list(s);
        explained.insert(explained.end(), s.sockets.begin(), s.sockets.end());
        if (s.table && *s.table && tables.emplace(s.table_key, **s.table).second)
          pending.push_back(s.table_key);
      }
    }
    std::vector<uint64_t>& left = unowned[key];
    for (const auto& entry : *table) {
      if (!isExplained(entry.first)) left.push_back(entry.first);
    }
    std::sort(left.begin(), left.end());
  }
  unowned_ = std::move(unowned);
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
    const Connection& c = it->second;
    fmt::format_to(out, "{}|{}|{}|{}|{}@*", ipString(c.LocalAddress), c.LocalPort, ipString(c.RemoteAddress),
                   c.RemotePort, c.State);
  });
  if (wrote) line.append("@!");
}

void Collector::keep(const std::vector<Seen>& seen, TimePoint now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  constexpr uint64_t kMax32 = UINT32_MAX;
  spareHeld_.clear();
  spareSockets_.clear();
  for (const Seen& s : seen) {
    // A count that the listing does not match (a descriptor being opened or closed meanwhile) is not
    // trusted; nor a listing without its table's key, nor one whose numbers do not fit.
    if (s.count <= 0 || s.list_error || static_cast<int64_t>(s.entries) != s.count || s.table_key == 0 ||
        s.table_key > kMax32 || s.net > kMax32 || s.pid <= 0 || s.pid > INT32_MAX ||
        static_cast<uint64_t>(s.count) > kMax32) {
      continue;
    }
    Held h;
    h.pid = static_cast<int32_t>(s.pid);
    h.count = static_cast<uint32_t>(s.count);
    h.start = s.start;
    h.table = static_cast<uint32_t>(s.table_key);
    h.net = static_cast<uint32_t>(s.net);
    h.due =
        s.held != nullptr
            ? s.held->due
            : static_cast<uint32_t>(duration_cast<seconds>(process::PhasedDeadline({s.pid, s.start}, now,
                                                                                   options_.descriptor_ttl)
                                                               .time_since_epoch())
                                        .count());
    h.first = static_cast<uint32_t>(spareSockets_.size());
    const ConnectionTable* table = s.table && *s.table ? s.table->value().get() : nullptr;
    bool fits = true;
    forEachSocket(s, [&](uint64_t inode) {
      fits = fits && (inode & kMatched) == 0;
      spareSockets_.push_back(inode | (table != nullptr && table->contains(inode) ? kMatched : 0));
    });
    h.n = static_cast<uint32_t>(spareSockets_.size() - h.first);
    if (!fits) {
      spareSockets_.resize(h.first);
      continue;
    }
    spareHeld_.push_back(h);
  }
  auto byPid = [](const Held& a, const Held& b) { return a.pid < b.pid; };
  if (!std::is_sorted(spareHeld_.begin(), spareHeld_.end(), byPid)) {
    std::stable_sort(spareHeld_.begin(), spareHeld_.end(), byPid);
  }
  std::swap(held_, spareHeld_);
  std::swap(heldSockets_, spareSockets_);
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
    if (keepListings_) {
      struct stat st;
      if (fs_.Stat(pidDir(s.pid) + "/fd", &st)) s.count = st.st_size;
      const Held* h = findHeld(s.pid);
      if (h != nullptr && h->start == s.start && s.count > 0 && h->count == static_cast<uint64_t>(s.count) &&
          tickSecond < h->due) {
        s.held = h;
        s.entries = h->count;
        s.table_key = h->table;
        if (h->n == 0) continue;
        // Still in the namespace its table was read in: the table is that of the key kept. Telling the
        // namespace costs the kernel less than the status of the table file.
        s.net = h->net != 0 ? netNamespace(s.pid) : 0;
        if (s.net != 0 && s.net == h->net) {
          if (auto shared = tools::cache::GetAs<ConnectionTable>(*netFileCache_, tableName(h->table))) {
            s.table = TablePtr(std::move(shared));
          }
        }
        // A socket that has left the table was closed, and its descriptor may hold another one now.
        const auto& table = tableOf(s);
        const auto begin = heldSockets_.begin() + h->first;
        if (table && std::none_of(begin, begin + h->n, [&](uint64_t k) {
              return (k & kMatched) != 0 && !(*table)->contains(k & ~kMatched);
            })) {
          continue;
        }
      }
    }
    list(s);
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
