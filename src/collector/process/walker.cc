#include "collector/process/walker.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "tools/log.h"

namespace ozmo::collector::process {

namespace log = ozmo::tools::log;

CachingWalker::CachingWalker(Walker* source) : source_(source) {}

tools::Result<void> CachingWalker::Tick() {
  std::lock_guard tick(tickLock_);
  Snapshot next;
  // Room for about as many processes as last time, so the array is not regrown (twice the memory at once).
  next.reserve(cache_.size() + cache_.size() / 8 + 16);
  auto r = source_->Walk([&next](const Process& current, const Process&) { next.push_back({current, {}}); });
  if (!r) {
    log::Warn("walk error: {}", r.error().text());
    return r;
  }
  auto byPID = [](const Entry& a, const Entry& b) { return a.current.PID < b.current.PID; };
  std::stable_sort(next.begin(), next.end(), byPID);
  // Of a process given twice the last record stays.
  auto last = std::unique(next.rbegin(), next.rend(),
                          [](const Entry& a, const Entry& b) { return a.current.PID == b.current.PID; });
  next.erase(next.begin(), last.base());
  // Both are sorted: one pass pairs every record with the process's record of this tick's predecessor.
  auto old = cache_.cbegin();
  for (Entry& e : next) {
    while (old != cache_.cend() && old->current.PID < e.current.PID) ++old;
    if (old == cache_.cend() || old->current.PID != e.current.PID) continue;
    const Process& o = old->current;
    e.previous = Earlier{o.PID, o.Starttime, o.Utime, o.Stime, o.TimeStampF, o.Cmdline};
  }
  Snapshot dropped;
  {
    std::unique_lock lock(cacheLock_);
    dropped = std::exchange(cache_, std::move(next));
  }
  // `dropped` is freed here, outside the lock.
  return {};
}

tools::Result<void> CachingWalker::Walk(const WalkFn& fn) {
  std::shared_lock lock(cacheLock_);
  for (const Entry& e : cache_) {
    Process previous;  // All zero when the process is new.
    previous.PID = e.previous.PID;
    previous.Starttime = e.previous.Starttime;
    previous.Utime = e.previous.Utime;
    previous.Stime = e.previous.Stime;
    previous.TimeStampF = e.previous.TimeStampF;
    previous.Cmdline = e.previous.Cmdline;
    fn(e.current, previous);
  }
  return {};
}

}  // namespace ozmo::collector::process
