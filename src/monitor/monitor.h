// The resource self-monitor: a task that every 10 seconds asks its checker whether the agent's own CPU,
// memory or heartbeats are out of bounds, and stops or starts the switchable services through the service
// controller when they are. It does not run on Kubernetes, where the platform limits the agent instead.
//
// Thread-safety: Start may be called from any thread; the checker runs on the monitor's task alone.
// State() is safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller/controller.h"
#include "monitor/checker.h"
#include "service/periodic.h"

namespace ozmo::monitor {

inline constexpr std::chrono::seconds kPeriod(10);
inline constexpr char kStopReasonFormat[] = "monitor exception[{}], stop";
inline constexpr char kStartReasonFormat[] = "recover[{}], start";

// What the monitor switches: the service controller (ControllerSwitch), or a fake in tests. The results
// are not used; the controller logs its own failures.
class Switch {
 public:
  virtual ~Switch() = default;
  virtual void StopWithReason(const std::string& reason) = 0;
  virtual void StartWithReason(const std::string& reason) = 0;
};

class ControllerSwitch final : public Switch {
 public:
  // `ctl` must outlive this object.
  explicit ControllerSwitch(controller::Controller& ctl) : ctl_(ctl) {}
  void StopWithReason(const std::string& reason) override { (void)ctl_.StopWithReason(reason); }
  void StartWithReason(const std::string& reason) override { (void)ctl_.StartWithReason(reason); }

 private:
  controller::Controller& ctl_;
};

struct MonitorOptions {
  std::chrono::nanoseconds period = kPeriod;
  std::optional<std::string> agent_mode;  // Unset: AgentMode of the process's host metadata, read at Start.
};

// What the monitor last did, for the diagnostics pages.
struct MonitorState {
  bool running = false;           // The task was started.
  bool services_stopped = false;  // Its last action was a stop.
  std::string last_reason;        // The reason given to the controller with the last action; empty before.
};

class Monitor {
 public:
  Monitor(std::unique_ptr<Checker> checker, std::unique_ptr<Switch> ctl, MonitorOptions options = {});
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Ends the task; the process's own monitor is never destroyed.
  ~Monitor() = default;

  // Starts the task, whose first cycle runs at once, unless the agent mode is a Kubernetes one (then logs
  // "Not run resource monitor in k8s" and does nothing). Later calls do nothing.
  void Start();

  MonitorState State() const;

 private:
  void cycle();

  const std::unique_ptr<Checker> checker_;  // Used by the task alone.
  const std::unique_ptr<Switch> ctl_;
  const MonitorOptions options_;  // Constant after construction.

  mutable std::mutex mu_;  // Guards the state below.
  bool started_ = false;
  MonitorState state_;

  service::PeriodicTask task_;  // Last: its thread is joined before the members it uses go.
};

// The process's monitor, created on the first call with the default checker over `ctl`, which must live
// for the rest of the process; later calls return it and ignore their argument.
Monitor& GetMonitorInstance(controller::Controller& ctl);

}  // namespace ozmo::monitor
