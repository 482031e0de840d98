#include "gateway/ring.h"

#include <numeric>

namespace ozmo::gateway {

namespace {
std::vector<uint32_t> slots(uint32_t size) {
  std::vector<uint32_t> v(size);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}
}  // namespace

Ring::Ring(uint32_t size) : values_(slots(size)) {}

uint32_t Ring::Next() {
  // Each caller works on the value its own increment produced, so two at once never share a turn.
  uint32_t index = index_.load();
  uint32_t next;
  do {
    next = index + 1 > kRingResetAbove ? 0 : index + 1;
  } while (!index_.compare_exchange_weak(index, next));
  return values_[next % values_.size()];
}

}  // namespace ozmo::gateway
