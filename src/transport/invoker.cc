#include "transport/invoker.h"

#include <charconv>

#include "gateway/protocol.h"
#include "tools/file.h"
#include "tools/log.h"
#include "tools/uuid.h"

namespace ozmo::transport {
namespace {

namespace log = tools::log;

// `text` as an unsigned 32-bit decimal number: digits only, nothing else.
tools::Result<uint32_t> parseVersion(std::string_view text) {
  if (text.empty()) return tools::Fail("parse compress version \"\": empty text");
  uint32_t value = 0;
  // from_chars stops at the first character that is not a digit: "2x" gives 2 with `end` short of
  // the text, which the check on `end` below turns into an error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return tools::Failf("parse compress version \"{}\": value out of range", text);
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return tools::Failf("parse compress version \"{}\": not a decimal number", text);
  }
  return value;
}

// A gzip request body inflated, within the bound of every gateway body.
tools::Result<std::string> inflateBody(std::string_view body) {
  return tools::DecompressByGzip(body, gateway::kMaxPlainBodyLength);
}

}  // namespace

tools::Result<Response> RequestInvoker::InvokeEncoded(const Uri& uri, EncodedRequest encoded) {
  tools::Result<std::string> plain = std::move(encoded.body);
  // inflateBody reads a view of the string `plain` holds; its result is complete before the
  // assignment replaces that string.
  if (encoded.gzipped) plain = inflateBody(*plain);
  if (!plain) return tools::Fail(plain.error());
  auto request = DecodeRequest(*plain);
  if (!request) return tools::Fail(request.error());
  // `encoded.rid` is not read on this path: Invoke puts its own id into the decoded request.
  return Invoke(uri, *request);
}

tools::Result<std::string> DoRequestInvoker::doInvokerGzipped(const Uri& uri, std::string body) {
  auto plain = inflateBody(body);
  if (!plain) return tools::Fail(plain.error());
  return doInvoker(uri, std::move(*plain));
}

tools::Result<Response> ZgwRequestInvoker::Invoke(const Uri& uri, Request& request) {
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
  return finish(rid, doInvoker(call, std::move(*body)));
}

tools::Result<Response> ZgwRequestInvoker::InvokeEncoded(const Uri& uri, EncodedRequest request) {
  Uri call = uri;
  call.RequestId = request.rid;
  return finish(request.rid, request.gzipped ? doInvokerGzipped(call, std::move(request.body))
                                             : doInvoker(call, std::move(request.body)));
}

tools::Result<Response> ZgwRequestInvoker::finish(const std::string& rid, tools::Result<std::string> reply) {
  if (!reply) {
    log::Warn("Invoke failed. requestId: {}, error:{}", rid, reply.error().text());
    return tools::Fail(reply.error());
  }
  return DecodeResponse(*reply);
}

tools::Result<std::string> ZgwClientRequestInvoker::doInvoker(const Uri& uri, std::string body) {
  auto version = parseVersion(uri.CompressVersion);
  if (!version) {
    log::Debug("convert compress version err, {}, {}", uri.HandlerName, version.error().text());
    version = gateway::kVersionGzipBoth;
  }
  gateway::RpcMetadata metadata{uri.ServerName, uri.HandlerName, *version};
  return client_.Call(uri.RequestId, metadata, std::move(body));
}

tools::Result<std::string> ZgwClientRequestInvoker::doInvokerGzipped(const Uri& uri, std::string body) {
  auto version = parseVersion(uri.CompressVersion);
  if (version && !gateway::BodyCompressed(*version, gateway::kDirectionRequest)) {
    return DoRequestInvoker::doInvokerGzipped(uri, std::move(body));
  }
  if (!version) version = gateway::kVersionGzipBoth;  // As doInvoker reads it.
  gateway::RpcMetadata metadata{uri.ServerName, uri.HandlerName, *version, true};
  return client_.Call(uri.RequestId, metadata, std::move(body));
}

}  // namespace ozmo::transport
