// A cancellable context and a ticker built on it. A Context is cancelled once and never reused; any number of
// threads may wait on it, each with its own deadline. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace ozmo::service {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Wakes every waiter and runs the stop callbacks registered on token(). Idempotent.
  void Cancel();
  bool Done() const;

  // Block until the context is cancelled or the time has come; true when cancelled.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point deadline) const;
  // Block until cancelled.
  void Wait() const;

  // For std::stop_callback: tear down what a blocked task sleeps on (close a socket) when cancelled.
  std::stop_token token() const { return source_.get_token(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;  // Guarded by mu_.
  std::stop_source source_;
};

// The process's background context: never cancelled (it is handed out only as const). Operations that put
// their own limit on work started from it, as the script channel does, tell it apart by its address.
const Context& Background();

inline constexpr Context::Clock::duration kMinTickerPeriod = std::chrono::milliseconds(1);

// Fires every `period` until its context is cancelled. Ticks missed while the owner was busy collapse into
// one: a late Wait returns at once, and the next tick keeps the original schedule.
class Ticker {
 public:
  // `ctx` must outlive the ticker. A period below kMinTickerPeriod (zero or negative from a bad setting) is
  // raised to it rather than spinning the owner's loop.
  Ticker(const Context& ctx, Context::Clock::duration period);
  // Waits for the next tick; false when the context was cancelled instead.
  bool Wait();

 private:
  const Context& ctx_;
  const Context::Clock::duration period_;
  Context::Clock::time_point next_;
};

}  // namespace ozmo::service
