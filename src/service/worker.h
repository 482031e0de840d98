// The task of one run of a service: a thread that works until the run's context is cancelled. A service
// launches it from DoStart and ends it from DoStop; the lifecycle's lock keeps those two from overlapping,
// so a Worker needs no lock of its own. Declare it as the service's last member: its destructor cancels and
// joins the thread before the members the thread uses are destroyed.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "service/context.h"

namespace ozmo::service {

class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Stop(); }

  // Ends the previous run's thread, then runs `body` with `ctx` on a new one.
  void Launch(std::shared_ptr<Context> ctx, std::function<void(const Context&)> body) {
    Stop();
    ctx_ = std::move(ctx);
    thread_ = std::jthread([ctx = ctx_, body = std::move(body)] { body(*ctx); });
  }

  // Cancels the thread's context (already done when its run was stopped) and waits for the thread to end.
  void Stop() {
    if (!thread_.joinable()) return;
    ctx_->Cancel();
    thread_.join();
  }

 private:
  std::shared_ptr<Context> ctx_;
  std::jthread thread_;
};

}  // namespace ozmo::service
