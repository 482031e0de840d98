// Bounded polling for conditions that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace ozmo::testsupport {

// Generous, for sanitizer builds on a loaded machine; waits end as soon as their condition holds.
inline constexpr std::chrono::milliseconds kWait{30000};

// Checks `pred` every 5 ms until it holds or `timeout` has passed; true when it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ozmo::testsupport
