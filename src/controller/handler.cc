/*
 * Turns a server request into a start or stop of one service, or of the whole group, and the
 * outcome into a response. Handle picks the direction from the parameters, and both directions
 * meet in switchService, which holds mu_ shared while it uses the controller. Detach takes that
 * lock exclusively, so the pointer cannot change under a running command.
 */
#include "controller/handler.h"

#include <mutex>

#include "controller/controller.h"
#include "tools/log.h"

namespace ozmo::controller {
namespace {

namespace log = tools::log;

std::string param(const transport::Request& request, const char* key) {
  auto it = request.Params.find(key);
  return it == request.Params.end() ? std::string() : it->second;
}

}  // namespace

transport::Response Handler::Handle(const transport::Request& request) {
  const std::string cmd = param(request, "cmd");
  tools::Result<void> result;
  if (cmd == kCmdStart) {
    result = Start(param(request, "name"));
  } else if (cmd == kCmdStop) {
    result = Stop(param(request, "name"));
  } else {
    result = tools::Failf("not find switch command: {}", cmd);
  }
  if (!result) {
    return transport::Response{transport::Code("ServiceSwitchError").Code, false, result.error().text(),
                               nullptr};
  }
  return transport::Response{transport::Code("OK").Code, true, "", "success"};
}

tools::Result<void> Handler::Start(const std::string& name) { return switchService(name, true); }

tools::Result<void> Handler::Stop(const std::string& name) { return switchService(name, false); }

tools::Result<void> Handler::switchService(const std::string& name, bool start) {
  const char* verb = start ? "start" : "stop";
  const char* label = start ? "Start" : "Stop";
  if (name.empty()) {
    log::Warn("{} service err: {}", label, kErrEmptyName);
    return tools::Fail(std::string(kErrEmptyName));
  }
  // Held until return, across the service's own start or stop, so Detach blocks for as long as
  // that takes; calling Detach from inside that service would deadlock.
  std::shared_lock lock(mu_);
  if (controller_ == nullptr) return tools::Fail(std::string(transport::Code("HandlerClosed").Msg));
  auto withReason = [&](const std::string& reason) {
    (void)(start ? controller_->StartWithReason(reason) : controller_->StopWithReason(reason));
  };
  // Tested before the lookup, so a service registered as "_all" cannot be reached by this command.
  if (name == kAllServices) {
    withReason(fmt::format("{} command that comes from server", verb));
    return {};
  }
  service::LifeCycle* service = controller_->Find(name);
  if (service == nullptr) {
    log::Warn("{} service err: cannot find the service:{}", label, name);
    return tools::Fail(std::string(kErrNoService));
  }
  auto result = start ? service->Start() : service->Stop();
  if (!result) {
    // withReason drops the group's result, so the answer reflects the named service alone.
    withReason(fmt::format("{} {} service by server command executed failed. {}.", verb, name,
                           result.error().text()));
    return result;
  }
  withReason(fmt::format("{} {} service by server command executed successfully.", verb, name));
  return {};
}

void Handler::Detach() {
  (void)ZgwRequestHandler::Stop();
  // A command that reaches the lock after this one finds null and fails with the HandlerClosed
  // message.
  std::unique_lock lock(mu_);
  controller_ = nullptr;
}

std::shared_ptr<Handler> GetControllerHandler(Controller* controller) {
  return transport::NewCommonHandler<Handler>(controller);
}

}  // namespace ozmo::controller
