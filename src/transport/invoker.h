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

// A request document its caller encoded itself (what EncodeRequest writes), so that the work can be done
// ahead of the call: `rid` is the "rid" header written in it, and with `gzipped` the body is that document
// compressed already, as compression version AllCompress sends it.
struct EncodedRequest {
  std::string rid;
  std::string body;
  bool gzipped = false;
};

class RequestInvoker {
 public:
  virtual ~RequestInvoker() = default;
  // Sends `request` to `uri` and gives the server's Response, whatever its Success says. Sets the "rid"
  // header of `request` to the call's fresh request id.
  virtual tools::Result<Response> Invoke(const Uri& uri, Request& request) = 0;
  // Sends an encoded request as it is. This default decodes it (inflating a gzipped body) and calls
  // Invoke, so an invoker that only has Invoke still sees every request; errors: the decoding's.
  virtual tools::Result<Response> InvokeEncoded(const Uri& uri, EncodedRequest request);
};

// The transport step under an invoker: the encoded request out, the reply body back.
class DoRequestInvoker {
 public:
  virtual ~DoRequestInvoker() = default;
  virtual tools::Result<std::string> doInvoker(const Uri& uri, std::string body) = 0;
  // The same with a gzip `body` (see EncodedRequest). This default inflates it and calls doInvoker.
  virtual tools::Result<std::string> doInvokerGzipped(const Uri& uri, std::string body);
};

// The JSON half of a call: request id, encoding and decoding. A derived class supplies doInvoker.
class ZgwRequestInvoker : public RequestInvoker, public DoRequestInvoker {
 public:
  // Errors: the encoding error; the transport step's error unchanged (logged as "Invoke failed. ..."); the
  // decoding error of a reply that is not a Response document (not logged here).
  tools::Result<Response> Invoke(const Uri& uri, Request& request) override;
  // The call's request id is `request.rid`; otherwise as Invoke.
  tools::Result<Response> InvokeEncoded(const Uri& uri, EncodedRequest request) override;

 private:
  tools::Result<Response> finish(const std::string& rid, tools::Result<std::string> reply);
};

// One gateway call per Invoke on `client`, which must outlive the invoker.
class ZgwClientRequestInvoker final : public ZgwRequestInvoker {
 public:
  explicit ZgwClientRequestInvoker(gateway::ZgwClient& client) : client_(client) {}

  // The call goes out with compression version CompressVersion of `uri`; a text that is not a decimal
  // number (an empty one included) means compression both ways.
  tools::Result<std::string> doInvoker(const Uri& uri, std::string body) override;
  // Passed through compressed where the version compresses requests, inflated and sent plain otherwise.
  tools::Result<std::string> doInvokerGzipped(const Uri& uri, std::string body) override;

 private:
  gateway::ZgwClient& client_;
};

}  // namespace ozmo::transport
