/*
 * Converts a Response to its JSON text and back. Encoding joins the four members by hand and
 * leaves strings and payload to the JSON library. Decoding takes the document from
 * internal::ParseObject, checks the type of each known member and rebuilds the payload through
 * dynamicValue, so readers of Result meet one number type whatever the server wrote.
 */
#include "transport/response.h"

#include <limits>

namespace ozmo::transport {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kDecode = "decode response";

// The dynamic form of a decoded payload: members sorted, every number a double. The depth is bounded by
// internal::ParseObject.
json dynamicValue(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::object: {
      json out = json::object();
      // `out` is a plain json object, whose map sorts the keys; document order is lost here.
      for (const auto& [key, item] : value.items()) out[key] = dynamicValue(item);
      return out;
    }
    case ordered_json::value_t::array: {
      json out = json::array();
      for (const auto& item : value) out.push_back(dynamicValue(item));
      return out;
    }
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return value.get<double>();
    case ordered_json::value_t::string:
      return value.get<std::string>();
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    default:
      return nullptr;
  }
}

tools::Result<int32_t> decodeCode(const ordered_json& value) {
  // The unsigned test has to come first, because is_number_integer is true for unsigned values
  // too. Read as int64_t, 18446744073709551615 would turn into -1 and pass the range check. A
  // float such as 200.0 matches neither branch and is refused.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return static_cast<int32_t>(value.get<uint64_t>());
    }
  } else if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(n);
    }
  }
  // A number is quoted in full, anything else by its type name, which keeps a large object out of
  // the error text.
  return tools::Failf("{}: member \"Code\" is not a 32-bit integer: {}", kDecode,
                      value.is_number() ? value.dump() : std::string(value.type_name()));
}

}  // namespace

tools::Result<std::string> EncodeResponse(const Response& response) {
  try {
    constexpr auto kReplace = json::error_handler_t::replace;
    // A json object would sort its members and write Error and Result ahead of Success, so the
    // text is assembled piece by piece.
    std::string out = "{\"Code\":" + std::to_string(response.Code);
    out += response.Success ? ",\"Success\":true" : ",\"Success\":false";
    out += ",\"Error\":" + json(response.Error).dump(-1, ' ', false, kReplace);
    out += ",\"Result\":" + response.Result.dump(-1, ' ', false, kReplace) + "}";
    return out;
  } catch (const json::exception& e) {
    return tools::Failf("encode response: {}", e.what());
  }
}

tools::Result<Response> DecodeResponse(std::string_view body) {
  tools::Result<ordered_json> doc = internal::ParseObject(body, kDecode);
  if (!doc) return tools::Fail(doc.error());
  Response response;
  for (const auto& [name, value] : doc->items()) {
    if (internal::EqualFold(name, "Result")) {
      // Result is handled ahead of the null check, so a null payload is stored as null. For the
      // other members a null leaves an earlier value in place: {"Code":200,"code":null} keeps 200.
      response.Result = dynamicValue(value);
      continue;
    }
    // Null leaves a member at its zero value, as if it were missing.
    if (value.is_null()) continue;
    if (internal::EqualFold(name, "Code")) {
      tools::Result<int32_t> code = decodeCode(value);
      if (!code) return tools::Fail(code.error());
      response.Code = *code;
    } else if (internal::EqualFold(name, "Success")) {
      if (!value.is_boolean()) return tools::Failf("{}: member \"Success\" is not a boolean", kDecode);
      response.Success = value.get<bool>();
    } else if (internal::EqualFold(name, "Error")) {
      if (!value.is_string()) return tools::Failf("{}: member \"Error\" is not a string", kDecode);
      response.Error = value.get<std::string>();
    }
  }
  return response;
}

}  // namespace ozmo::transport
