// Round-robin choice of a pool slot. Safe for concurrent use (atomic operations only).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace ozmo::gateway {

// Past this the counter starts again from 0.
inline constexpr uint32_t kRingResetAbove = 10000;

class Ring {
 public:
  // Slots 0 to size-1. `size` must be at least 1.
  explicit Ring(uint32_t size);

  // The slot for the next message. With two slots: 1, 0, 1, 0, ...; the call that takes the counter past
  // kRingResetAbove resets it and gets slot 0.
  uint32_t Next();

  uint32_t Index() const { return index_.load(); }

 private:
  const std::vector<uint32_t> values_;
  std::atomic<uint32_t> index_{0};
};

}  // namespace ozmo::gateway
