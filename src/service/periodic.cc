/*
 * Runs cycle functions on a timer, one thread per task. Start goes through the controller to
 * DoStart, which hands the run's context to each task, whose thread then loops until that context
 * is cancelled.
 */
#include "service/periodic.h"

#include <utility>

#include "tools/log.h"
#include "tools/panic.h"
#include "tools/stack.h"

namespace ozmo::service {

PeriodicTask::PeriodicTask(PeriodicTaskOptions options) : options_(std::move(options)) {}

void PeriodicTask::Launch(std::shared_ptr<Context> ctx) {
  worker_.Launch(std::move(ctx), [this](const Context& ctx) { loop(ctx); });
}

void PeriodicTask::Stop() { worker_.Stop(); }

void PeriodicTask::loop(const Context& ctx) const {
  if (!options_.thread_name.empty()) tools::SetThreadName(options_.thread_name);
  auto body = [&] {
    Ticker ticker(ctx, options_.period);
    // The context may already be cancelled by the time the thread gets here.
    if (options_.first_cycle_at_once && !ctx.Done()) options_.cycle();
    while (ticker.Wait()) options_.cycle();
    if (!options_.done_log.empty()) tools::log::Info("{}", options_.done_log);
  };
  if (options_.guard_label.empty()) {
    tools::Guarded(body);
  } else {
    tools::GuardedV2(options_.guard_label, body);
  }
}

Periodic::Periodic(PeriodicOptions options)
    : start_checks_(std::move(options.start_checks)), stop_log_(std::move(options.stop_log)) {
  tasks_.reserve(options.tasks.size());
  // Held by pointer because a task can't be copied or moved, and its thread captures its address.
  for (auto& task : options.tasks) tasks_.push_back(std::make_unique<PeriodicTask>(std::move(task)));
}

Periodic::~Periodic() = default;

tools::Result<void> Periodic::DoStart() {
  if (start_checks_) {
    if (auto r = start_checks_(); !r) return r;
  }
  const auto ctx = lifecycle_.Ctx();
  for (auto& task : tasks_) task->Launch(ctx);
  return {};
}

tools::Result<void> Periodic::DoStop() {
  if (!stop_log_.empty()) tools::log::Info("{}", stop_log_);
  // The shared context is already cancelled, so tasks wind down together: three with 2 s of cycle
  // left take about 2 s, not 6.
  for (auto& task : tasks_) task->Stop();
  return {};
}

}  // namespace ozmo::service
