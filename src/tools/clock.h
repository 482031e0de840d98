// Wall-clock readings in the units the data files and histories carry. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace ozmo::tools {

// Whole seconds since the Unix epoch, rounded down.
inline int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seconds since the Unix epoch with their fraction.
inline double UnixSecondsF() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace ozmo::tools
