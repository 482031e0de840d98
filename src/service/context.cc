#include "service/context.h"

#include <algorithm>

namespace ozmo::service {

const Context& Background() {
  static const Context* const background = new Context();  // Waited on by tasks until exit.
  return *background;
}

void Context::Cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  cv_.notify_all();
  source_.request_stop();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto now = Clock::now();
  // now + timeout would overflow for "wait forever" timeouts and wrap into the past.
  if (timeout >= Clock::time_point::max() - now) return WaitUntil(Clock::time_point::max());
  return WaitUntil(timeout <= Clock::duration::zero() ? now : now + timeout);
}

bool Context::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

Ticker::Ticker(const Context& ctx, Context::Clock::duration period)
    : ctx_(ctx), period_(std::max(period, kMinTickerPeriod)), next_(Context::Clock::now() + period_) {}

bool Ticker::Wait() {
  if (ctx_.WaitUntil(next_)) return false;
  const auto now = Context::Clock::now();
  next_ += period_;
  if (next_ <= now) {
    // Skip the ticks that fell due while the owner was busy; they are delivered as this one.
    auto missed = (now - next_) / period_ + 1;
    next_ += missed * period_;
  }
  return true;
}

}  // namespace ozmo::service
