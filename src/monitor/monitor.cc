#include "monitor/monitor.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "meta/meta.h"
#include "tools/log.h"
#include "tools/metrics.h"

namespace ozmo::monitor {
namespace {

namespace log = tools::log;

std::string now() {
  const std::time_t t = std::time(nullptr);
  // localtime_r fills this local struct, so threads do not share localtime's static buffer.
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:%Y-%m-%d %H:%M:%S %z}", local);
}

}  // namespace

Monitor::Monitor(std::unique_ptr<Checker> checker, std::unique_ptr<Switch> ctl, MonitorOptions options)
    : checker_(std::move(checker)),
      ctl_(std::move(ctl)),
      options_(std::move(options)),
      task_({.period = options_.period,
             .cycle = [this] { cycle(); },
             .first_cycle_at_once = true,
             .thread_name = "monitor"}) {}

void Monitor::Start() {
  const std::string mode = options_.agent_mode ? *options_.agent_mode : meta::Info().AgentMode;
  if (meta::IsK8sMode(mode)) {
    log::Info("Not run resource monitor in k8s");
    return;
  }
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  state_.running = true;
  tools::metrics::Get(tools::metrics::kMonitorRunning).Set(1);
  log::Info("starting monitor:{}", now());
  // Never cancelled but by the destructor: the process's monitor runs until the process ends.
  task_.Launch(std::make_shared<service::Context>());
}

MonitorState Monitor::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Monitor::cycle() {
  const MonitorAction action = checker_->check();
  if (!action.needStop && !action.needStart) return;
  const std::string reason = action.needStop ? fmt::format(kStopReasonFormat, action.reason)
                                             : fmt::format(kStartReasonFormat, action.reason);
  {
    std::lock_guard lock(mu_);
    state_.services_stopped = action.needStop;
    state_.last_reason = reason;
  }
  tools::metrics::Get(tools::metrics::kMonitorStopped).Set(action.needStop ? 1 : 0);
  tools::metrics::SetInfo(tools::metrics::kMonitorLastReason, "reason", reason);
  // The controller's walks and events run in tasks of its own, so neither call waits for the services.
  if (action.needStop) {
    ctl_->StopWithReason(reason);
  } else {
    ctl_->StartWithReason(reason);
  }
}

Monitor& GetMonitorInstance(controller::Controller& ctl) {
  static std::mutex mu;
  static Monitor* instance = nullptr;  // Runs until the process ends; never destroyed.
  std::lock_guard lock(mu);
  if (instance == nullptr) {
    instance = new Monitor(std::make_unique<DefaultChecker>(), std::make_unique<ControllerSwitch>(ctl));
  }
  return *instance;
}

}  // namespace ozmo::monitor
