// Error texts of the gateway package, for the logs and the callers' errors. The first four are the texts
// of the failures Call retries; the retry rule itself reads their kinds (tools::ErrorKind).
#pragma once

#include <string_view>

namespace ozmo::gateway {

// Retried once by Call.
inline constexpr std::string_view kErrRequestTimeout = "request timeout";
inline constexpr std::string_view kErrConnectionClosed = "connection closed";
inline constexpr std::string_view kErrBrokenPipe = "write: broken pipe";
inline constexpr std::string_view kErrUseOfClosed = "use of closed network connection";

// A write that could not finish within the write deadline (not retried).
inline constexpr std::string_view kErrIoTimeout = "i/o timeout";

inline constexpr std::string_view kErrEncodeWrong = "encode wrong";
inline constexpr std::string_view kErrDupMsgId = "dup msg id";
inline constexpr std::string_view kErrNotInited = "the client has not be inited";
inline constexpr std::string_view kErrBlankReqId = "reqId can not be blank";
inline constexpr std::string_view kErrDupInit = "dup init";
inline constexpr std::string_view kErrBlankIp = "ip can not be blank";
inline constexpr std::string_view kErrBlankProcessFlag = "processFlag can not be blank";
inline constexpr std::string_view kErrBlankVpcId = "vpcId can not be blank";
inline constexpr std::string_view kErrBlankHandlerName = "handlerName can not be blank";
inline constexpr std::string_view kErrNullHandler = "hander can not be null";
// A call or heartbeat found its slot empty and waiting out the re-dial delay after failures.
inline constexpr std::string_view kErrNoConnection = "no connection";
// The client is being destroyed: no new connections.
inline constexpr std::string_view kErrClientClosed = "gateway client closed";

// innerMsg of the reply to a server call nobody handles.
inline constexpr std::string_view kMsgNoHandler = "can not get client handler by handlerName";

}  // namespace ozmo::gateway
