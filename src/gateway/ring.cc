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

ring::ring(uint32_t size) : values_(slots(size)) {}

uint32_t ring::Next() {
  index_.fetch_add(1);
  if (index_.load() > kRingResetAbove) index_.store(0);
  return values_[index_.load() % values_.size()];
}

}  // namespace ozmo::gateway
