// The service controller: the agent's switchable services under names, started as a group in registration
// order and stopped in the reverse order, each start or stop of the group reported to the server as an
// agent event. The server's "switch" command and the self-monitor go through it. The controller is itself a
// service: running means its services were started as a group.
//
// Thread-safety: every public operation is safe from any thread. Group walks run one at a time, in the
// order they were asked for, each on a task of its own; events go out from tasks of their own. The
// destructor waits for all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/lifecycle.h"
#include "tools/result.h"
#include "tools/signal.h"
#include "tools/taskgroup.h"
#include "transport/transport.h"

namespace ozmo::controller {

inline constexpr char kSwitchHandlerName[] = "switch";
inline constexpr char kEventHandlerName[] = "agentEvent";
inline constexpr char kEventStart[] = "start";
inline constexpr char kEventStop[] = "stop";

class Handler;

class Controller final : public service::LifeCycle, public service::LifeCycle0, public tools::ShutdownHook {
 public:
  // A stopped controller with no services; its switch handler is registered with `transport` under
  // "switch". `transport` must outlive the controller.
  static std::unique_ptr<Controller> NewController(transport::Transport& transport);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Turns the switch handler away, then waits for every walk and event task.
  ~Controller() override;

  // Adds `service` under `name` at the end of the order; a name already taken is ignored. `service` must
  // outlive the controller.
  void Register(const std::string& name, service::LifeCycle* service);
  // The service under `name`, or null.
  service::LifeCycle* Find(const std::string& name) const;
  // The registered names in registration order.
  std::vector<std::string> Names() const;

  tools::Result<void> Start() override { return lifecycle_.Start(); }
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }

  // Start a group walk in a task and return at once: every service started, first to last, or stopped,
  // last to first. A service that fails is logged and the walk goes on.
  tools::Result<void> DoStart() override;
  tools::Result<void> DoStop() override;

  // Stops the group (if it runs); the walk itself goes on in its task (see WaitIdle).
  tools::Result<void> Shutdown() override;

  // Report the event to the server from a task, then start or stop the group.
  tools::Result<void> StartWithReason(const std::string& reason);
  tools::Result<void> StopWithReason(const std::string& reason);

  // Waits up to `timeout` for every group walk asked for so far to finish; true when they have.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  explicit Controller(transport::Transport& transport);
  void spawnWalk(bool start);
  void walk(bool start, uint64_t ticket);
  void sendEventToServer(const std::string& event, const std::string& reason);

  mutable std::mutex mutex_;  // Guards services_ and serviceKey_; never held while a service runs.
  std::unordered_map<std::string, service::LifeCycle*> services_;
  std::vector<std::string> serviceKey_;

  transport::Transport& transport_;
  std::shared_ptr<Handler> handler_;

  // Walks run in ticket order, one at a time.
  std::mutex walk_mu_;  // Guards the two counters.
  std::condition_variable walk_cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;

  service::Controller lifecycle_{this};
  tools::TaskGroup tasks_;  // Last: walks and events, joined first.
};

}  // namespace ozmo::controller
