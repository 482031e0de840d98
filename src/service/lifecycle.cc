/*
 * Uses the run's context as the only running flag: non-null and not done means running. Start and
 * Stop test and change it under one lock, then call the owner.
 */
#include "service/lifecycle.h"

namespace ozmo::service {

Controller::Controller(LifeCycle0* owner) : owner_(owner) {}

tools::Result<void> Controller::Start() {
  std::lock_guard lock(mutex0_);
  auto current = Ctx();
  if (current && !current->Done()) return {};
  // Stored before DoStart because an owner may fetch it through Ctx() for its tasks, as Periodic
  // does.
  setCtx(std::make_shared<Context>());
  return owner_->DoStart();
}

tools::Result<void> Controller::Stop() {
  std::lock_guard lock(mutex0_);
  auto current = Ctx();
  if (!current || current->Done()) return {};
  current->Cancel();
  return owner_->DoStop();
}

bool Controller::IsStopped() const {
  auto current = Ctx();
  return !current || current->Done();
}

tools::Result<void> Controller::DoStart() { return owner_->DoStart(); }
tools::Result<void> Controller::DoStop() { return owner_->DoStop(); }

std::shared_ptr<Context> Controller::Ctx() const {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

void Controller::setCtx(std::shared_ptr<Context> ctx) {
  std::lock_guard lock(ctx_mu_);
  ctx_ = std::move(ctx);
}

}  // namespace ozmo::service
