// The kept listings of socket descriptors: when a process's listing of the cycle before is used again, what
// makes the listings of a namespace listed afresh, and how the cycle's listings are kept for the next.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/network/network.h"
#include "collector/process/expiring_cache.h"

namespace ozmo::collector::network {

const Collector::Held* Collector::findHeld(int64_t pid) const {
  auto it =
      std::lower_bound(held_.begin(), held_.end(), pid, [](const Held& h, int64_t p) { return h.pid < p; });
  return it != held_.end() && it->pid == pid ? &*it : nullptr;
}

bool Collector::useKept(Seen& s, uint64_t tick_second) {
  const Held* h = findHeld(s.pid);
  // Seen first, or due: it is listed, and the listing tells the count.
  if (h == nullptr || h->start != s.start || tick_second >= h->due) return false;
  struct stat st;
  if (proc_->Stat(EntryName(s.pid, "fd").c_str(), &st)) s.count = st.st_size;
  if (s.count <= 0 || h->count != static_cast<uint64_t>(s.count)) return false;
  s.held = h;
  s.entries = h->count;
  s.table_key = h->table;
  if (h->n == 0) return true;
  // Still in the namespace its table was read in: the table is that of the key kept. Telling the
  // namespace costs the kernel less than the status of the table file.
  s.net = h->net != 0 ? netNamespace(EntryName(s.pid, "ns/net").c_str()) : 0;
  if (s.net != 0 && s.net == h->net) {
    if (auto shared = tools::cache::GetAs<ConnectionTable>(*netFileCache_, tableName(h->table))) {
      s.table = TablePtr(std::move(shared));
    }
  }
  // A socket that has left the table was closed, and its descriptor may hold another one now.
  const auto& table = tableOf(s);
  const auto begin = heldSockets_.begin() + h->first;
  return table && std::none_of(begin, begin + h->n, [&](uint64_t k) {
           return (k & kMatched) != 0 && !(*table)->contains(k & ~kMatched);
         });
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

void Collector::keep(std::vector<Seen>& seen, TimePoint now) {
  using std::chrono::seconds;
  constexpr uint64_t kMax32 = UINT32_MAX;
  spareSockets_.clear();
  for (Seen& s : seen) {
    s.keeps = false;
    // A count that the listing does not match (a descriptor being opened or closed meanwhile) is not
    // trusted; nor a listing without its table's key, nor one whose numbers do not fit.
    if (s.count <= 0 || s.list_error || static_cast<int64_t>(s.entries) != s.count || s.table_key == 0 ||
        s.table_key > kMax32 || s.net > kMax32 || s.pid <= 0 || s.pid > INT32_MAX ||
        static_cast<uint64_t>(s.count) > kMax32) {
      continue;
    }
    if (s.held != nullptr) {
      s.due = s.held->due;
    } else {
      // Rounded up: rounded down, a deadline in the second of the cycle that lists would make the listing
      // due at once, and any listing due up to a second early.
      const auto deadline = process::PhasedDeadline({s.pid, s.start}, now, options_.descriptor_ttl);
      s.due = static_cast<uint32_t>(std::chrono::ceil<seconds>(deadline.time_since_epoch()).count());
    }
    s.first = static_cast<uint32_t>(spareSockets_.size());
    const ConnectionTable* table = s.table && *s.table ? s.table->value().get() : nullptr;
    bool fits = true;
    forEachSocket(s, [&](uint64_t inode) {
      fits = fits && (inode & kMatched) == 0;
      spareSockets_.push_back(inode | (table != nullptr && table->contains(inode) ? kMatched : 0));
    });
    s.n = static_cast<uint32_t>(spareSockets_.size() - s.first);
    if (!fits) {
      spareSockets_.resize(s.first);
      continue;
    }
    s.keeps = true;
  }
  // No record reads the old listings any more.
  held_.clear();
  for (const Seen& s : seen) {
    if (!s.keeps) continue;
    held_.push_back(Held{.pid = static_cast<int32_t>(s.pid),
                         .count = static_cast<uint32_t>(s.count),
                         .start = s.start,
                         .table = static_cast<uint32_t>(s.table_key),
                         .net = static_cast<uint32_t>(s.net),
                         .due = s.due,
                         .first = s.first,
                         .n = s.n});
  }
  auto byPid = [](const Held& a, const Held& b) { return a.pid < b.pid; };
  if (!std::is_sorted(held_.begin(), held_.end(), byPid)) std::stable_sort(held_.begin(), held_.end(), byPid);
  std::swap(heldSockets_, spareSockets_);
}

}  // namespace ozmo::collector::network
