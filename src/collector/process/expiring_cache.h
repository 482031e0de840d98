// A bounded in-memory cache whose entries expire at most a fixed time after they were stored. It holds facts
// about processes that change rarely and cost a file read each; a dropped or expired entry only costs a
// re-read. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace ozmo::collector::process {

// A process as the kernel tells it apart: a reused process id comes with another start time.
struct ProcessKey {
  int64_t pid = 0;
  uint64_t start_time = 0;  // Clock ticks after boot.
  bool operator==(const ProcessKey&) const = default;
};

struct ProcessKeyHash {
  size_t operator()(const ProcessKey& k) const noexcept {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.pid) * 0x9E3779B97F4A7C15ULL ^ k.start_time);
  }
};

// The next moment, at most `ttl` (positive) after `now`, of the key's own phase: a point within every `ttl`
// of the clock, spread over keys by their hash. Work redone at each deadline then recurs every `ttl`, and
// keys first seen together (every process at start-up) fall due spread over `ttl` instead of in one moment.
inline std::chrono::steady_clock::time_point PhasedDeadline(const ProcessKey& key,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration ttl) {
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::duration::rep;
  // The last point phase + k * ttl not after now + ttl: always after now.
  const Rep period = ttl.count();
  uint64_t h = ProcessKeyHash()(key);
  h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ULL;  // The hash of a number may be the number itself.
  const Rep phase = static_cast<Rep>((h ^ (h >> 29)) % static_cast<uint64_t>(period));
  const Rep shifted = (now + ttl).time_since_epoch().count() - phase;
  Rep rem = shifted % period;
  if (rem < 0) rem += period;
  return Clock::time_point(Clock::duration(shifted - rem + phase));
}

template <class V>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // Rough bookkeeping cost of one entry besides its value.
  static constexpr size_t kEntryOverhead = 96;

  // How long an entry lives. kFixed: `ttl` after it was stored. kPhased: until the next moment, at most
  // `ttl` away, of its key's own phase (a point within every `ttl` of the clock, spread over keys by their
  // hash); an entry stored again each time it expires then lives `ttl`, and keys first stored together
  // (every process at start-up) expire spread over `ttl` instead of in the same moment.
  enum class Expiry { kFixed, kPhased };

  // Holds entries for up to `ttl` and at most about `max_bytes` (entries' stated costs plus kEntryOverhead
  // each); `now` replaces the steady clock in tests.
  ExpiringCache(size_t max_bytes, Clock::duration ttl, Now now = nullptr, Expiry expiry = Expiry::kFixed)
      : max_bytes_(max_bytes),
        ttl_(ttl),
        now_(now ? std::move(now) : Now([] { return Clock::now(); })),
        phased_(expiry == Expiry::kPhased && ttl.count() > 0) {}
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  std::optional<V> Get(const ProcessKey& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now_() >= it->second.expiry) {
      eraseLocked(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  // Stores `value` (costing `cost` bytes), replacing an entry of the same key. Expired entries go first,
  // then the oldest ones while the cache would be over its bound; a value that alone exceeds it is not kept.
  void Set(const ProcessKey& key, V value, size_t cost) {
    const size_t total = cost + kEntryOverhead;
    const auto now = now_();
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) eraseLocked(it);
    if (total > max_bytes_) return;
    // The oldest entry goes when it has expired or room is needed. With phased expiry a later entry may
    // expire first; it waits for its Get or its turn, both within `ttl`.
    while (!order_.empty()) {
      auto oldest = entries_.find(order_.front());
      if (now < oldest->second.expiry && bytes_ + total <= max_bytes_) break;
      eraseLocked(oldest);
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), expiryOf(key, now), total, std::prev(order_.end())});
    bytes_ += total;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    Clock::time_point expiry;
    size_t cost;
    typename std::list<ProcessKey>::iterator order;
  };
  using Map = std::unordered_map<ProcessKey, Entry, ProcessKeyHash>;

  Clock::time_point expiryOf(const ProcessKey& key, Clock::time_point now) const {
    return phased_ ? PhasedDeadline(key, now, ttl_) : now + ttl_;
  }

  void eraseLocked(typename Map::iterator it) {
    bytes_ -= it->second.cost;
    order_.erase(it->second.order);
    entries_.erase(it);
  }

  const size_t max_bytes_;     // Constant after construction.
  const Clock::duration ttl_;  // Constant after construction.
  const Now now_;              // Constant after construction.
  const bool phased_;          // Constant after construction.
  mutable std::mutex mu_;      // Guards the state below.
  Map entries_;
  std::list<ProcessKey> order_;  // Oldest first.
  size_t bytes_ = 0;
};

}  // namespace ozmo::collector::process
