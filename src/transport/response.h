// The response record of every exchange with the management server, its JSON form, and the fixed table of
// result codes shared with the server.
//
// Thread-safety: a Response belongs to the task that builds it; the code table is constant.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/result.h"
#include "transport/request.h"

namespace ozmo::transport {

// JSON: {"Code":N,"Success":B,"Error":"...","Result":V}, always all four members.
struct Response {
  int32_t Code = 0;       // One of the numbers of the code table.
  bool Success = false;   // Alone decides whether the call did what was asked.
  std::string Error;      // Empty on success.
  nlohmann::json Result;  // Payload; null when there is none.
};

// The JSON text of `response`, members in the order Code, Success, Error, Result. Bytes that are not UTF-8
// are written as U+FFFD.
tools::Result<std::string> EncodeResponse(const Response& response);

// The response in `body`, a JSON object whose members "Code" (a 32-bit integer), "Success" (a boolean),
// "Error" (a string) and "Result" (anything) are matched without regard to ASCII case; missing or null
// members keep their zero values, other members are ignored. Numbers inside Result become doubles. A body
// that is not a JSON object, or a member of the wrong type, fails with an error naming what is wrong.
tools::Result<Response> DecodeResponse(std::string_view body);

// One row of the code table: the number that travels and its standard text.
struct CodeType {
  int32_t Code;
  std::string_view Msg;
};

struct CodeRow {
  std::string_view Name;
  CodeType Type;
};

inline constexpr std::array<CodeRow, 22> kCodeTable = {{
    {"OK", {200, "success"}},
    {"InvalidTimestamp", {401, "invalid timestamp"}},
    {"Forbidden", {403, "forbidden"}},
    {"HandlerNotFound", {404, "request handler not found"}},
    {"TokenNotFound", {405, "access token not found"}},
    {"ServerError", {500, "server error"}},
    {"HandlerClosed", {501, "handler closed"}},
    {"Timeout", {510, "timeout"}},
    {"Uninitialized", {511, "uninitialized"}},
    {"EncodeError", {512, "encode error"}},
    {"DecodeError", {513, "decode error"}},
    {"FileNotFound", {514, "file not found"}},
    {"DownloadError", {515, "download file error"}},
    {"DeployError", {516, "deploy file error"}},
    {"ServiceSwitchError", {517, "service switch error"}},
    {"Upgrading", {518, "service is upgrading"}},
    {"ParameterEmpty", {600, "parameter is empty"}},
    {"ParameterTypeError", {601, "parameter type error"}},
    {"FaultInjectCmdError", {701, "cannot handle the faultInject cmd"}},
    {"FaultInjectExecuteError", {702, "execute faultInject error"}},
    {"FaultInjectNotSupport", {703, "the inject type not support"}},
    {"JavaAgentCmdError", {704, "cannot handle the javaagent cmd"}},
}};

// The row named `name`, or nothing for a name outside the table.
constexpr std::optional<CodeType> FindCode(std::string_view name) {
  for (const CodeRow& row : kCodeTable) {
    if (row.Name == name) return row.Type;
  }
  return std::nullopt;
}

namespace internal {
void unknownCodeName();  // Never defined: reaching it in a constant evaluation stops the build.
}  // namespace internal

// The row named `name`, looked up while compiling: Code("OK").Code is 200. A name outside the table does not
// compile.
consteval CodeType Code(std::string_view name) {
  std::optional<CodeType> row = FindCode(name);
  if (!row) internal::unknownCodeName();
  return *row;
}

}  // namespace ozmo::transport
