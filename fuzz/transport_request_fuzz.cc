// Feeds arbitrary bytes to the JSON request and response decoders, as a server's request body and as a
// server's answer. Whatever decodes must come back unchanged from a further encode and decode.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/request.h"
#include "transport/response.h"

namespace {

using ozmo::transport::DecodeRequest;
using ozmo::transport::DecodeResponse;
using ozmo::transport::EncodeRequest;
using ozmo::transport::EncodeResponse;

void checkRequest(std::string_view body) {
  auto request = DecodeRequest(body);
  if (!request) return;
  auto encoded = EncodeRequest(*request);
  if (!encoded) std::abort();
  auto again = DecodeRequest(*encoded);
  if (!again || again->Headers != request->Headers || again->Params != request->Params) std::abort();
}

void checkResponse(std::string_view body) {
  auto response = DecodeResponse(body);
  if (!response) return;
  auto encoded = EncodeResponse(*response);
  if (!encoded) std::abort();
  auto again = DecodeResponse(*encoded);
  if (!again || again->Code != response->Code || again->Success != response->Success ||
      again->Error != response->Error || again->Result != response->Result) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  checkRequest(body);
  checkResponse(body);
  return 0;
}
