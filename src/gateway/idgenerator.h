// The message counter: every message the agent starts (calls and heartbeats) takes its reqId from it.
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>

namespace ozmo::gateway {

class IdGenerator {
 public:
  // 1 for the first message, then 2, 3, ...
  uint64_t Next() { return next_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<uint64_t> next_{0};
};

}  // namespace ozmo::gateway
