/*
 * Formats a held-back count as a suffix that brings its own leading space.
 */
#include "gateway/throttle.h"

#include <fmt/format.h>

namespace ozmo::gateway {

std::string LogThrottle::Summary(uint64_t held) {
  if (held == 0) return {};
  return fmt::format(" ({} similar lines held back)", held);
}

}  // namespace ozmo::gateway
