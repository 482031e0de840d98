// Rate limiting for the log lines of a failure that repeats (a refused dial, a full queue, a flood of
// server calls): the first line goes out, then at most one per interval, which says how many were held
// back. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ozmo::gateway {

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(10)) : interval_(interval) {}

  // For one occurrence: nothing when its line is held back; otherwise how many lines were held back since
  // the last one that went out.
  std::optional<uint64_t> Pass() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (passed_once_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    passed_once_ = true;
    last_ = now;
    const uint64_t held = held_;
    held_ = 0;
    return held;
  }

  // " (N similar lines held back)" for a count from Pass; empty for 0.
  static std::string Summary(uint64_t held);

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // Guards the state below.
  bool passed_once_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t held_ = 0;
};

}  // namespace ozmo::gateway
