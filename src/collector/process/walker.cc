#include "collector/process/walker.h"

#include <mutex>
#include <utility>

#include "tools/log.h"

namespace ozmo::collector::process {

namespace log = ozmo::tools::log;

CachingWalker::CachingWalker(Walker* source) : source_(source) {}

tools::Result<void> CachingWalker::Tick() {
  Snapshot next;
  auto r = source_->Walk(
      [&next](const Process& current, const Process&) { next.insert_or_assign(current.PID, current); });
  if (!r) {
    log::Warn("walk error: {}", r.error().text());
    return r;
  }
  Snapshot dropped;
  {
    std::unique_lock lock(cacheLock_);
    dropped = std::exchange(previousByPID_, std::exchange(cache_, std::move(next)));
  }
  // `dropped` is freed here, outside the lock.
  return {};
}

tools::Result<void> CachingWalker::Walk(const WalkFn& fn) {
  static const Process kNone;
  std::shared_lock lock(cacheLock_);
  for (const auto& [pid, current] : cache_) {
    auto it = previousByPID_.find(pid);
    fn(current, it == previousByPID_.end() ? kNone : it->second);
  }
  return {};
}

}  // namespace ozmo::collector::process
