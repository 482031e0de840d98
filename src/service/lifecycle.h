// The start/stop machinery every service embeds. A service implements LifeCycle0 and owns one Controller
// that refers back to it; Start and Stop are idempotent and mutually exclusive, and every run gets a fresh
// cancellable Context that the service's tasks watch.
//
// Start, Stop and IsStopped are safe to call from any thread. DoStart and DoStop of the owner run while the
// controller's lock is held, so they must not call Start or Stop of the same controller.
#pragma once

#include <memory>
#include <mutex>

#include "service/context.h"
#include "tools/result.h"

namespace ozmo::service {

// What callers use to switch a service.
class LifeCycle {
 public:
  virtual ~LifeCycle() = default;
  virtual tools::Result<void> Start() = 0;
  virtual tools::Result<void> Stop() = 0;
};

// What each service implements; only its own Controller calls it.
class LifeCycle0 {
 public:
  virtual ~LifeCycle0() = default;
  // Starts the service's work and returns without waiting for it.
  virtual tools::Result<void> DoStart() = 0;
  // The service's own clean-up, called after the run's context has been cancelled.
  virtual tools::Result<void> DoStop() = 0;
};

class Controller final : public LifeCycle {
 public:
  // `owner` must outlive the controller (it is normally the object that holds it).
  explicit Controller(LifeCycle0* owner);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the service unless it is running: a new context, then the owner's DoStart, whose result is
  // returned. A failed DoStart leaves the service counted as running.
  tools::Result<void> Start() override;
  // Stops the service if it is running: cancels the context, then returns the owner's DoStop result.
  tools::Result<void> Stop() override;
  // True when there is no context or it is cancelled. Does not wait for a Start or Stop in progress.
  bool IsStopped() const;

  // Call the owner's actions directly, bypassing the state check and the lock.
  tools::Result<void> DoStart();
  tools::Result<void> DoStop();

  // The context of the current or last run; null before the first start.
  std::shared_ptr<Context> Ctx() const;

 private:
  void setCtx(std::shared_ptr<Context> ctx);

  LifeCycle0* const owner_;
  std::mutex mutex0_;  // Serialises Start and Stop.
  // Replaced under mutex0_ and ctx_mu_, read under ctx_mu_ alone so readers never wait for a DoStart.
  // Not std::atomic<std::shared_ptr>: libstdc++ 12 releases its internal lock in load() with relaxed
  // ordering, a data race against the next store.
  mutable std::mutex ctx_mu_;
  std::shared_ptr<Context> ctx_;
};

}  // namespace ozmo::service
