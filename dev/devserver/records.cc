#include "devserver/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "tools/text.h"

namespace ozmo::devserver {

namespace {

using nlohmann::json;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

tools::Result<json> parseObject(std::string_view text) {
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) return tools::Failf("not a JSON object but {}", doc.type_name());
    return doc;
  } catch (const std::exception& e) {
    return tools::Failf("not JSON: {}", e.what());
  }
}

tools::Result<StringMap> stringMap(const json& value, std::string_view name) {
  StringMap out;
  if (value.is_null()) return out;
  if (!value.is_object()) return tools::Failf("\"{}\" is not an object but {}", name, value.type_name());
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) {
      return tools::Failf("\"{}\" member {} is not a string but {}", name, tools::QuoteString(key),
                          item.type_name());
    }
    out[key] = item.get<std::string>();
  }
  return out;
}

}  // namespace

tools::Result<AgentRequest> ParseRequest(std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) return tools::Fail(doc.error());
  AgentRequest request;
  for (const auto& [key, value] : doc->items()) {
    StringMap* target = sameName(key, "headers")  ? &request.headers
                        : sameName(key, "params") ? &request.params
                                                  : nullptr;
    if (target == nullptr) continue;
    auto map = stringMap(value, key);
    if (!map) return tools::Fail(map.error());
    *target = std::move(*map);
  }
  return request;
}

std::string ResponseJson(int code, bool success, std::string_view error, const json& result) {
  // Written by hand so the members keep their documented order.
  return fmt::format(R"({{"Code":{},"Success":{},"Error":{},"Result":{}}})", code, success ? "true" : "false",
                     DumpLine(json(std::string(error))), DumpLine(result));
}

std::string ServerRequestJson(const StringMap& params, const std::string& rid) {
  json doc = {{"headers", {{"rid", rid}}}, {"params", json::object()}};
  for (const auto& [key, value] : params) doc["params"][key] = value;
  return DumpLine(doc);
}

tools::Result<AgentResponse> ParseResponse(std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) return tools::Fail(doc.error());
  AgentResponse response;
  for (const auto& [key, value] : doc->items()) {
    if (sameName(key, "code")) {
      // Only whole numbers in range: converting others to int would be undefined.
      if (!value.is_number()) return tools::Failf("\"{}\" is not a number", key);
      const double v = value.is_number_unsigned()  ? static_cast<double>(value.get<uint64_t>())
                       : value.is_number_integer() ? static_cast<double>(value.get<int64_t>())
                                                   : value.get<double>();
      if (!(v >= INT32_MIN && v <= INT32_MAX) || v != std::floor(v)) {
        return tools::Failf("\"{}\" is not a 32-bit whole number", key);
      }
      response.code = static_cast<int>(v);
    } else if (sameName(key, "success")) {
      if (!value.is_boolean()) return tools::Failf("\"{}\" is not a boolean", key);
      response.success = value.get<bool>();
    } else if (sameName(key, "error")) {
      if (!value.is_string()) return tools::Failf("\"{}\" is not a string", key);
      response.error = value.get<std::string>();
    } else if (sameName(key, "result")) {
      response.result = value;
    }
  }
  return response;
}

tools::Result<std::vector<std::string>> ParseMsgs(std::string_view msgs) {
  try {
    json doc = json::parse(msgs);
    if (!doc.is_array()) return tools::Failf("msgs is not a JSON array but {}", doc.type_name());
    std::vector<std::string> lines;
    lines.reserve(doc.size());
    for (const auto& item : doc) {
      if (!item.is_string()) return tools::Failf("msgs holds {} instead of a string", item.type_name());
      lines.push_back(item.get<std::string>());
    }
    return lines;
  } catch (const std::exception& e) {
    return tools::Failf("msgs is not JSON: {}", e.what());
  }
}

std::string CidFor(std::string_view vpc_id, std::string_view ip) {
  // FNV-1a: stable across runs and builds, unlike std::hash.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(vpc_id);
  mix(std::string_view("\0", 1));
  mix(ip);
  return fmt::format("dev-{:016x}", h);
}

std::string DottedIp(uint64_t number) {
  return fmt::format("{}.{}.{}.{}", (number >> 24) & 0xff, (number >> 16) & 0xff, (number >> 8) & 0xff,
                     number & 0xff);
}

std::string DumpLine(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace ozmo::devserver
