/*
 * Answers each ping with the same success response, whatever the request holds, and logs its
 * arrival; transport::NewCommonHandler builds the handler.
 */
#include "heartbeat/handler.h"

#include "tools/log.h"

namespace ozmo::heartbeat {

namespace log = tools::log;

transport::Response Handler::Handle(const transport::Request&) {
  log::Info("Receive server ping request");
  constexpr transport::CodeType kOk = transport::Code("OK");
  return transport::Response{kOk.Code, true, "", "success"};
}

std::shared_ptr<Handler> GetPingHandler() { return transport::NewCommonHandler<Handler>(); }

}  // namespace ozmo::heartbeat
