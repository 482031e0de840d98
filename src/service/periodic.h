// The shape of a periodic service: a lifecycle whose run is one or more tasks that each call a cycle
// function every period until the run's context is cancelled. The skeleton owns the lifecycle controller,
// the threads, the ticker loops, the failure guard and the stop step; a service supplies its start checks
// and the cycle (normally its Report).
//
// A service holds a Periodic as its LAST member, so its destructor joins the tasks before the members a
// cycle uses are destroyed, and forwards its lifecycle to it:
//
//   class Collector final : public service::LifeCycle {
//    public:
//     explicit Collector(Options options)
//         : options_(std::move(options)),
//           periodic_({.start_checks = [this] { return startChecks(); },
//                      .stop_log = "thing stop",
//                      .tasks = {{.period = options_.period,
//                                 .cycle = [this] { Report(); },
//                                 .guard_label = "thing",
//                                 .done_log = "thing done, stop"}}}) {}
//     tools::Result<void> Start() override { return periodic_.Start(); }
//     tools::Result<void> Stop() override { return periodic_.Stop(); }
//     bool IsStopped() const { return periodic_.IsStopped(); }
//     void Report();
//
//    private:
//     tools::Result<void> startChecks();
//     const Options options_;
//     service::Periodic periodic_;  // Last: its tasks are joined before the members they use go.
//   };
//
// A task that must run its first cycle at once (not one period after the start) sets
// `first_cycle_at_once`. A service whose start must do work between launching its tasks keeps its own
// Controller and LifeCycle0 and launches PeriodicTask members from its DoStart instead.
//
// Thread-safety: Start, Stop and IsStopped of a Periodic may be called from any thread; the start checks
// run while its controller's lock is held, so they must not call Start or Stop of the same service. A
// PeriodicTask is driven by one lifecycle (whose lock serialises Launch and Stop) and is not otherwise
// safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/context.h"
#include "service/lifecycle.h"
#include "service/worker.h"
#include "tools/result.h"

namespace ozmo::service {

struct PeriodicTaskOptions {
  std::chrono::nanoseconds period{};
  // One cycle; runs on the task's thread. An exception escaping it is logged by the failure guard and ends
  // the task (the service stays started).
  std::function<void()> cycle;
  // Run the first cycle as soon as the task starts instead of one period later.
  bool first_cycle_at_once = false;
  // The failure guard's label ("panic happens, <label>: ..."); empty: the unlabelled guard ("==> ...").
  std::string guard_label;
  std::string thread_name;  // Empty: the thread keeps its default name.
  std::string done_log;     // Logged at info level when the task sees the cancellation; empty: nothing.
};

// One periodic task: a thread running the ticker loop of `options` on a run's context.
class PeriodicTask {
 public:
  explicit PeriodicTask(PeriodicTaskOptions options);
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  // Cancels and joins a running thread.
  ~PeriodicTask() = default;

  // Ends the previous run's thread, then runs the loop on `ctx` on a new one.
  void Launch(std::shared_ptr<Context> ctx);
  // Cancels the thread's context and waits for the thread to end (at most the cycle in progress).
  void Stop();

 private:
  void loop(const Context& ctx) const;

  const PeriodicTaskOptions options_;  // Constant after construction.
  Worker worker_;                      // Last: joined first.
};

struct PeriodicOptions {
  // Run by Start before any task is launched; an error is returned by Start and no task runs. Empty: none.
  std::function<tools::Result<void>()> start_checks;
  std::string stop_log;  // Logged at info level by Stop before it waits for the tasks; empty: nothing.
  std::vector<PeriodicTaskOptions> tasks;  // Launched in this order.
};

class Periodic final : public LifeCycle, private LifeCycle0 {
 public:
  explicit Periodic(PeriodicOptions options);
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  // Cancels running tasks and waits for them, without the stop step (no stop log).
  ~Periodic() override;

  // Starts the service unless it is running: the start checks, then the tasks on a fresh context. A failed
  // check is returned and leaves the service counted as running, as every lifecycle does.
  tools::Result<void> Start() override { return lifecycle_.Start(); }
  // Stops the service if it is running: cancels the context, logs the stop log and waits for the tasks.
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }

 private:
  tools::Result<void> DoStart() override;
  tools::Result<void> DoStop() override;

  // Constant after construction.
  const std::function<tools::Result<void>()> start_checks_;
  const std::string stop_log_;
  Controller lifecycle_{this};
  std::vector<std::unique_ptr<PeriodicTask>> tasks_;  // Last: joined before the rest goes.
};

}  // namespace ozmo::service
