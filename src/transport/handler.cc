/*
 * Carries a call's body through decoding, the wrapped handler and encoding, and formats both
 * records for the log. A body that cannot be decoded ends as a failed Result, whereas a handler's
 * failure is logged and still encoded as an ordinary reply.
 */
#include "transport/handler.h"

#include "tools/log.h"

namespace ozmo::transport {
namespace {

namespace log = tools::log;

std::string formatMap(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    // Anything longer than the opening brace means an entry is already there, so the comma is due.
    if (out.size() > 1) out += ", ";
    out += key;
    out += ':';
    out += value;
  }
  return out + "}";
}

}  // namespace

tools::Result<std::string> ZgwRequestHandler::Handle(const std::string& body) {
  log::Debug("Handle: {}", body);
  Response response;
  // Checked once, before decoding: a Stop that comes later does not interrupt a call already past
  // this point.
  if (IsStopped()) {
    constexpr CodeType kClosed = Code("HandlerClosed");
    response = Response{kClosed.Code, false, std::string(kClosed.Msg), nullptr};
  } else {
    auto request = DecodeRequest(body);
    if (!request) return tools::Fail(request.error());
    response = Handler->Handle(*request);
    if (!response.Success) {
      log::Warn("handle controller request failed, request: {}, response: {}", FormatRequest(*request),
                FormatResponse(response));
    }
  }
  return EncodeResponse(response);
}

std::shared_ptr<ZgwRequestHandler> NewCommonHandler(std::shared_ptr<RequestHandler> handler) {
  auto adapter = std::make_shared<ZgwRequestHandler>(std::move(handler));
  (void)adapter->Start();  // Its start action does nothing and cannot fail.
  return adapter;
}

std::string FormatRequest(const Request& request) {
  return "{Headers:" + formatMap(request.Headers) + " Params:" + formatMap(request.Params) + "}";
}

std::string FormatResponse(const Response& response) {
  std::string result;
  try {
    // With `replace`, invalid UTF-8 in the result becomes U+FFFD instead of throwing, so a bad
    // string does not cost the log line.
    result = response.Result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    result = "?";
  }
  return fmt::format("{{Code:{} Success:{} Error:{} Result:{}}}", response.Code, response.Success,
                     response.Error, result);
}

}  // namespace ozmo::transport
