#include "transport/invoker.h"

#include <charconv>

#include "tools/log.h"
#include "tools/uuid.h"

namespace ozmo::transport {
namespace {

namespace log = tools::log;

// `text` as an unsigned 32-bit decimal number: digits only, nothing else.
tools::Result<uint32_t> parseVersion(std::string_view text) {
  if (text.empty()) return tools::Fail("parse compress version \"\": empty text");
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return tools::Failf("parse compress version \"{}\": value out of range", text);
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return tools::Failf("parse compress version \"{}\": not a decimal number", text);
  }
  return value;
}

}  // namespace

tools::Result<Response> zgwRequestInvoker::Invoke(const Uri& uri, Request& request) {
  const std::string rid = tools::GetUUID();
  request.AddHeader(kHeaderRequestId, rid);
  Uri call = uri;
  call.RequestId = rid;

  auto body = EncodeRequest(request);
  if (!body) {
    log::Warn("Marshal request to json error. service: {}, {} {}", call.ServerName, call.HandlerName,
              body.error().text());
    return tools::Fail(body.error());
  }
  auto reply = doInvoker(call, std::move(*body));
  if (!reply) {
    log::Warn("Invoke failed. requestId: {}, error:{}", rid, reply.error().text());
    return tools::Fail(reply.error());
  }
  return DecodeResponse(*reply);
}

tools::Result<std::string> zgwClientRequestInvoker::doInvoker(const Uri& uri, std::string body) {
  auto version = parseVersion(uri.CompressVersion);
  if (!version) {
    log::Debug("convert compress version err, {}, {}", uri.HandlerName, version.error().text());
    version = gateway::kVersionGzipBoth;
  }
  gateway::RpcMetadata metadata{uri.ServerName, uri.HandlerName, *version};
  return client_.Call(uri.RequestId, metadata, std::move(body));
}

}  // namespace ozmo::transport
