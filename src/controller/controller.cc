/*
 * Keeps a list of named services and starts or stops them all, in background tasks when one can be
 * spawned. DoStart() and DoStop() take a numbered ticket and queue a walk over the list; walks run
 * one at a time in ticket order, so a stop requested after a start cannot overtake it.
 * StartWithReason() and StopWithReason() also report the event to the server from a separate task.
 * mutex_ guards the service list and walk_mu_ the tickets, and neither is held while a service is
 * switched.
 */
#include "controller/controller.h"

#include <algorithm>

#include "controller/handler.h"
#include "tools/log.h"

namespace ozmo::controller {
namespace {

namespace log = tools::log;

}  // namespace

std::unique_ptr<Controller> Controller::NewController(transport::Transport& transport) {
  std::unique_ptr<Controller> controller(new Controller(transport));
  // The transport is given the handler and this class does not withdraw it, which is why the
  // destructor has to detach it.
  transport.RegisterHandler(kSwitchHandlerName, controller->handler_);
  return controller;
}

Controller::Controller(transport::Transport& transport)
    : transport_(transport), handler_(GetControllerHandler(this)) {}

Controller::~Controller() {
  // Detaching comes first so that no command can add a task after the join. The join is needed
  // because the tasks use this object's members.
  handler_->Detach();  // No new switch command reaches this controller; a running one has finished.
  tasks_.JoinAll();
}

void Controller::Register(const std::string& name, service::LifeCycle* service) {
  if (service == nullptr) return;
  std::lock_guard lock(mutex_);
  // The first registration of a name wins and a repeated one is ignored. Name and pointer are
  // added under one lock, so each name in serviceKey_ has an entry in services_. The pointer is
  // not owned, and the service must outlive the walks that use it.
  if (!services_.emplace(name, service).second) return;
  serviceKey_.push_back(name);
  log::Info("[Controller] register {} service to controller", name);
}

service::LifeCycle* Controller::Find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

std::vector<std::string> Controller::Names() const {
  std::lock_guard lock(mutex_);
  return serviceKey_;
}

tools::Result<void> Controller::DoStart() {
  // Success means only that the walk was queued, or was run here when no task could be spawned;
  // failures of single services appear in the log and not in this result.
  spawnWalk(true);
  return {};
}

tools::Result<void> Controller::DoStop() {
  spawnWalk(false);
  return {};
}

void Controller::spawnWalk(bool start) {
  uint64_t ticket;
  {
    // The ticket is drawn on the caller's thread, before the task exists, so the order of the
    // calls counts and not the scheduling. If a start draws 4 and a stop 5, the stop waits until
    // serving_ is 5 even if its task runs first.
    std::lock_guard lock(walk_mu_);
    ticket = next_ticket_++;
  }
  if (!tasks_.Spawn(start ? "ctl-start" : "ctl-stop", [this, start, ticket] { walk(start, ticket); })) {
    walk(start, ticket);  // No task to be had: walk here rather than lose the turn and block later walks.
  }
}

void Controller::walk(bool start, uint64_t ticket) {
  {
    std::unique_lock lock(walk_mu_);
    walk_cv_.wait(lock, [&] { return serving_ == ticket; });
  }
  // Hands the turn on however the walk ends.
  struct Turn {
    Controller* self;
    ~Turn() {
      // The count changes under the lock the waiters use, so none can miss it between its test and
      // its sleep. All are woken because each waits for a different ticket, and WaitIdle() waits
      // here too.
      std::lock_guard lock(self->walk_mu_);
      ++self->serving_;
      self->walk_cv_.notify_all();
    }
  } turn{this};

  std::vector<std::pair<std::string, service::LifeCycle*>> order;
  {
    // Works on a copy, so Register(), Find() and Names() are not blocked while services switch. A
    // service registered after this point is not part of this walk.
    std::lock_guard lock(mutex_);
    for (const auto& name : serviceKey_) order.emplace_back(name, services_.at(name));
  }
  // Services registered as a, b, c start in that order and stop as c, b, a, so a later one can
  // rely on an earlier one throughout its run.
  if (!start) std::reverse(order.begin(), order.end());
  const char* verb = start ? "start" : "stop";
  for (const auto& [name, service] : order) {
    // A failure is logged and the walk goes on, so one service cannot keep the rest from being
    // switched.
    auto result = start ? service->Start() : service->Stop();
    if (result) {
      log::Info("[Controller] {} {} service successfully.", verb, name);
    } else {
      log::Warn("[Controller] {} {} service failed, err: {}", verb, name, result.error().text());
    }
  }
}

bool Controller::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(walk_mu_);
  // Idle means that every ticket drawn has been handed on, including walks still waiting for their
  // turn. It does not mean that the services switched successfully; false means the time ran out
  // first.
  return walk_cv_.wait_for(lock, timeout, [this] { return serving_ == next_ticket_; });
}

tools::Result<void> Controller::Shutdown() { return lifecycle_.Stop(); }

tools::Result<void> Controller::StartWithReason(const std::string& reason) {
  log::Info("[Controller] send start event to server, reason: {}", reason);
  // Sent from its own task so that a slow server does not delay the start. `reason` is captured by
  // value because the caller's string may be gone by the time the task runs.
  if (!tasks_.Spawn("ctl-event", [this, reason] { sendEventToServer(kEventStart, reason); })) {
    log::Warn("[Controller] send {} event with {} reason to server error {}.", kEventStart, reason,
              "cannot start the event task");
  }
  return lifecycle_.Start();
}

tools::Result<void> Controller::StopWithReason(const std::string& reason) {
  log::Warn("[Controller] send stop event to server, reason: {}", reason);
  // The event and the stop are independent: neither waits for the other, and the stop goes ahead
  // even if the event cannot be sent.
  if (!tasks_.Spawn("ctl-event", [this, reason] { sendEventToServer(kEventStop, reason); })) {
    log::Warn("[Controller] send {} event with {} reason to server error {}.", kEventStop, reason,
              "cannot start the event task");
  }
  return lifecycle_.Stop();
}

void Controller::sendEventToServer(const std::string& event, const std::string& reason) {
  const meta::Meta& info = transport_.info();
  transport::Request request = transport::NewRequest(info);
  request.AddParam("event", event).AddParam("reason", reason);
  // One attempt is made and its outcome is only logged, since by then no caller is waiting for it.
  auto response =
      transport_.Invoke(transport::NewUri(kEventHandlerName, transport::NoCompress, info), request);
  if (!response) {
    log::Warn("[Controller] send {} event with {} reason to server error {}.", event, reason,
              response.error().text());
  } else {
    log::Info("[Controller] send {} event with {} reason to server successfully.", event, reason);
  }
}

}  // namespace ozmo::controller
