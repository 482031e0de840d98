// The JSON documents inside gateway message bodies as the development server reads and writes them: the
// agent's requests and the server's responses to them, the server's own calls into the agent and the
// agent's responses to those. Also the server's connection ids. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/result.h"

namespace ozmo::devserver {

using StringMap = std::map<std::string, std::string>;

// Result codes the server answers with.
inline constexpr int kCodeOk = 200;
inline constexpr int kCodeServerError = 500;
inline constexpr int kCodeDecodeError = 513;
inline constexpr int kCodeParameterTypeError = 601;

struct AgentRequest {
  StringMap headers;
  StringMap params;
};

// A request document: an object whose members "headers" and "params" (names in any letter case, either may
// be absent) are objects of strings. Anything else fails with a text saying what is wrong.
tools::Result<AgentRequest> ParseRequest(std::string_view body);

// {"Code":..,"Success":..,"Error":..,"Result":..}, all four members always present.
std::string ResponseJson(int code, bool success, std::string_view error, const nlohmann::json& result);

// The request document of a server call: header "rid" and the given params.
std::string ServerRequestJson(const StringMap& params, const std::string& rid);

struct AgentResponse {
  int code = 0;
  bool success = false;
  std::string error;
  nlohmann::json result;
};

// A response document of the agent; member names in any letter case, missing members keep zero values.
tools::Result<AgentResponse> ParseResponse(std::string_view body);

// The lines of a log push: its "msgs" param, a JSON array of strings.
tools::Result<std::vector<std::string>> ParseMsgs(std::string_view msgs);

// The connection id given to the host with this VPC id and address: the same text for the same pair in
// every run of the server, different for different pairs ("dev-" and 16 hexadecimal digits).
std::string CidFor(std::string_view vpc_id, std::string_view ip);

// The clientIp number of a message header as dotted IPv4 text (its low 32 bits).
std::string DottedIp(uint64_t number);

// JSON text of `value` on one line; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string DumpLine(const nlohmann::json& value);

// DumpLine of `record` (an object without a member `name`) with `value` added as its member `name`,
// without copying `value` into the tree: a log push's params hold a few hundred kilobytes.
std::string DumpLineWith(const nlohmann::json& record, std::string_view name, const StringMap& value);

}  // namespace ozmo::devserver
