// The server's "switch" command: start or stop one registered service by name ("_all": the whole group),
// then start or stop the group with a reason that is reported to the server.
//
// Thread-safety: Handle runs on the reader thread of the connection that delivered the command and may run
// on several at once; the named service is switched there, before the answer goes out.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tools/result.h"
#include "transport/handler.h"

namespace ozmo::controller {

class Controller;

inline constexpr std::string_view kAllServices = "_all";
inline constexpr std::string_view kCmdStart = "start";
inline constexpr std::string_view kCmdStop = "stop";
inline constexpr std::string_view kErrEmptyName = "service name is empty";
inline constexpr std::string_view kErrNoService = "can not find the service";

class Handler final : public transport::RequestHandler, public transport::ZgwRequestHandler {
 public:
  // `controller` must stay valid until Detach.
  explicit Handler(controller::Controller* controller)
      : ZgwRequestHandler(static_cast<RequestHandler*>(this)), controller_(controller) {}

  using ZgwRequestHandler::Handle;
  using ZgwRequestHandler::Start;
  using ZgwRequestHandler::Stop;

  // Params "cmd" ("start" or "stop") and "name". Code 200 with Result "success", or 517 with the error.
  transport::Response Handle(const transport::Request& request) override;

  // The switch actions. Errors: kErrEmptyName, kErrNoService, or the service's own error (the group is
  // still started or stopped then).
  tools::Result<void> Start(const std::string& name);
  tools::Result<void> Stop(const std::string& name);

  // Forgets the controller once running commands are done; later commands are answered as closed.
  void Detach();

 private:
  tools::Result<void> switchService(const std::string& name, bool start);

  std::shared_mutex mu_;  // Held shared while a command uses controller_, exclusively by Detach.
  controller::Controller* controller_;  // Guarded by mu_; null after Detach.
};

// A new, running switch handler for `controller`.
std::shared_ptr<Handler> GetControllerHandler(Controller* controller);

}  // namespace ozmo::controller
