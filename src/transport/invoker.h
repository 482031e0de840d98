// Invokers: the agent's calls to the management server, a Uri and a Request in, a Response out, carried as
// one gateway call.
//
// Thread-safety: invokers keep no state of their own and may be used by any number of threads at once. Each
// call owns its Request: Invoke writes the "rid" header, so one Request must not be passed to concurrent
// calls.
#pragma once

#include <string>

#include "gateway/gateway.h"
#include "tools/result.h"
#include "transport/request.h"
#include "transport/response.h"

namespace ozmo::transport {

// The header that carries a call's request id.
inline constexpr std::string_view kHeaderRequestId = "rid";

class RequestInvoker {
 public:
  virtual ~RequestInvoker() = default;
  // Sends `request` to `uri` and gives the server's Response, whatever its Success says. Sets the "rid"
  // header of `request` to the call's fresh request id.
  virtual tools::Result<Response> Invoke(const Uri& uri, Request& request) = 0;
};

// The transport step under an invoker: the encoded request out, the reply body back.
class doRequestInvoker {
 public:
  virtual ~doRequestInvoker() = default;
  virtual tools::Result<std::string> doInvoker(const Uri& uri, std::string body) = 0;
};

// The JSON half of a call: request id, encoding and decoding. A derived class supplies doInvoker.
class zgwRequestInvoker : public RequestInvoker, public doRequestInvoker {
 public:
  // Errors: the encoding error; the transport step's error unchanged (logged as "Invoke failed. ..."); the
  // decoding error of a reply that is not a Response document (not logged here).
  tools::Result<Response> Invoke(const Uri& uri, Request& request) override;
};

// One gateway call per Invoke on `client`, which must outlive the invoker.
class zgwClientRequestInvoker final : public zgwRequestInvoker {
 public:
  explicit zgwClientRequestInvoker(gateway::ZgwClient& client) : client_(client) {}

  // The call goes out with compression version CompressVersion of `uri`; a text that is not a decimal
  // number (an empty one included) means compression both ways.
  tools::Result<std::string> doInvoker(const Uri& uri, std::string body) override;

 private:
  gateway::ZgwClient& client_;
};

}  // namespace ozmo::transport
