// Request handlers: the server's calls into the agent. A RequestHandler works on the JSON records; the
// adapter ZgwRequestHandler turns a gateway call's body into a Request, runs the handler and turns its
// Response back into the reply's body. A concrete handler (ping, switch, upgrade) derives from both and
// binds the adapter to itself; NewCommonHandler builds one and starts it.
//
// Thread-safety: the adapter's Handle runs on the reader thread of the connection that delivered the call
// and may run on several connections at once; a concrete handler must allow that. Start, Stop and
// IsStopped are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "gateway/gateway.h"
#include "service/lifecycle.h"
#include "tools/result.h"
#include "transport/request.h"
#include "transport/response.h"

namespace ozmo::transport {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Always gives a Response; a failure is a Response with Success false.
  virtual Response Handle(const Request& request) = 0;
};

class ZgwRequestHandler : public gateway::ZgwHandler, public service::LifeCycle, public service::LifeCycle0 {
 public:
  // `handler` is borrowed and must outlive the adapter; a concrete handler passes itself.
  explicit ZgwRequestHandler(RequestHandler* handler) : Handler(handler) {}
  // The adapter owns `handler`.
  explicit ZgwRequestHandler(std::shared_ptr<RequestHandler> handler)
      : Handler(handler.get()), owned_(std::move(handler)) {}
  ZgwRequestHandler(const ZgwRequestHandler&) = delete;
  ZgwRequestHandler& operator=(const ZgwRequestHandler&) = delete;

  // The reply body for the call body `body`: a stopped adapter answers {"Code":501,...,"Error":"handler
  // closed"} without running the handler. A body that is not a request document (a param that is not a
  // string included) is the decoding error, which the server receives as inner code 8035.
  tools::Result<std::string> Handle(const std::string& body) override;

  tools::Result<void> Start() override { return lifecycle_.Start(); }
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }

  // The lifecycle only marks the adapter running or stopped.
  tools::Result<void> DoStart() override { return {}; }
  tools::Result<void> DoStop() override { return {}; }

  RequestHandler* const Handler;  // Constant after construction.

 private:
  std::shared_ptr<RequestHandler> owned_;  // Set when the adapter owns its handler.
  service::Controller lifecycle_{this};
};

// A running adapter that owns `handler`.
std::shared_ptr<ZgwRequestHandler> NewCommonHandler(std::shared_ptr<RequestHandler> handler);

// A running concrete handler H (a ZgwRequestHandler bound to itself) made from `args`.
template <class H, class... Args>
std::shared_ptr<H> NewCommonHandler(Args&&... args) {
  auto handler = std::make_shared<H>(std::forward<Args>(args)...);
  (void)handler->Start();  // Its start action does nothing and cannot fail.
  return handler;
}

// Every field of a record on one line, for log messages: {Headers:{k:v, ...} Params:{...}} and
// {Code:N Success:B Error:text Result:json}.
std::string FormatRequest(const Request& request);
std::string FormatResponse(const Response& response);

}  // namespace ozmo::transport
