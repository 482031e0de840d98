// The ping handler: the server's "ping" call, answered with success.
//
// Thread-safety: Handle keeps no state and may run on several connections at once.
#pragma once

#include <memory>

#include "transport/handler.h"

namespace ozmo::heartbeat {

inline constexpr char kPingHandlerName[] = "ping";

class Handler final : public transport::RequestHandler, public transport::ZgwRequestHandler {
 public:
  Handler() : ZgwRequestHandler(static_cast<RequestHandler*>(this)) {}

  using ZgwRequestHandler::Handle;
  // {"Code":200,"Success":true,"Error":"","Result":"success"}, whatever the request holds.
  transport::Response Handle(const transport::Request& request) override;
};

// A new, running ping handler.
std::shared_ptr<Handler> GetPingHandler();

}  // namespace ozmo::heartbeat
