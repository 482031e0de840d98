#include "gateway/gateway.h"

#include <exception>
#include <system_error>

#include "gateway/errors.h"
#include "gateway/tsutil.h"
#include "tools/metrics.h"

namespace ozmo::gateway {

namespace {

// The failures Call sends again, each with the reason its retry line gives; any other is final.
struct Retry {
  tools::ErrorKind kind;
  std::string_view reason;
};
constexpr Retry kRetries[] = {
    {tools::ErrorKind::kRequestTimeout, "timeout"},
    {tools::ErrorKind::kConnectionClosed, "connection close"},
    {tools::ErrorKind::kBrokenPipe, "broken pipe"},
    {tools::ErrorKind::kUseOfClosed, "using closed connection"},
};

// The reason to retry after `e`, or null when it is final.
const Retry* classify(const tools::Error& e) {
  for (const Retry& r : kRetries) {
    if (e.Is(r.kind)) return &r;
  }
  return nullptr;
}

}  // namespace

ZgwClient::ZgwClient(ZgwClientOptions options)
    : options_(options),
      conn_context_{&options_, &log_,
                    [this](ZgwMessage request, std::shared_ptr<ZgwConn> conn) {
                      submitRequest(std::move(request), std::move(conn));
                    }},
      pool_(*this, conn_context_, kPoolSize),
      handlers_pool_(options.handler_threads, options.handler_backlog, "gw-handler"),
      busy_log_(options.log_throttle),
      heartbeat_log_(options.log_throttle) {}

ZgwClient::~ZgwClient() {
  // Only requested here and joined after the pool is shut down, so the destructor does not wait
  // for a heartbeat pass while the connections are still open.
  heartbeat_.request_stop();
  pool_.Shutdown();
  handlers_pool_.Shutdown();
  // Not joinable when Init never ran, the heartbeat is switched off, or its thread could not
  // start.
  if (heartbeat_.joinable()) heartbeat_.join();
  tasks_.JoinAll();
}

tools::Result<void> ZgwClient::Init(const ZgwConfig& config) {
  std::lock_guard lock(init_mu_);
  if (Inited()) return tools::Fail(std::string(kErrDupInit));
  log_.SetEnabled(!config.LogDisabled);
  // Nothing is stored until the three checks pass, so a refused Init can be repeated with a
  // corrected configuration.
  if (config.ClientIp.empty()) return tools::Fail(std::string(kErrBlankIp));
  if (config.ClientProcessFlag.empty()) return tools::Fail(std::string(kErrBlankProcessFlag));
  if (config.ClientVpcId.empty()) return tools::Fail(std::string(kErrBlankVpcId));
  config_ = config;
  client_ip_ = IpToNumber(config.ClientIp);
  // Pairs with the acquire load in Inited: a thread that sees true also sees config_ and
  // client_ip_ complete. It must stay after both writes and before the heartbeat thread starts.
  inited_.store(true, std::memory_order_release);
  if (options_.heartbeat) {
    try {
      heartbeat_ = std::jthread([this](std::stop_token stop) { heartbeatLoop(stop); });
    } catch (const std::system_error& e) {
      // Calls still dial on demand; only the keep-alive is missing.
      log_.Error("start gateway heartbeat task: {}", e.what());
    }
  }
  return {};
}

tools::Result<void> ZgwClient::AddHandler(const std::string& name, std::shared_ptr<ZgwHandler> handler) {
  if (name.empty()) return tools::Fail(std::string(kErrBlankHandlerName));
  if (!handler) return tools::Fail(std::string(kErrNullHandler));
  log_.Info("add handler {}", name);
  std::unique_lock lock(handlers_mu_);
  handlers_[name] = std::move(handler);
  return {};
}

// The returned shared_ptr keeps a handler alive for a call already running it, even if AddHandler
// replaces it meanwhile.
std::shared_ptr<ZgwHandler> ZgwClient::handler(const std::string& name) {
  std::shared_lock lock(handlers_mu_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

void ZgwClient::SetNewConnectCallback(std::function<void()> callback) {
  std::lock_guard lock(callback_mu_);
  new_connect_callback_ = std::move(callback);
}

// Hands out a copy, so the callback can run without callback_mu_ held and may itself set a new
// one. It is empty when none was set.
std::function<void()> ZgwClient::NewConnectCallback() const {
  std::lock_guard lock(callback_mu_);
  return new_connect_callback_;
}

// Fills the fields that requests from this client share; the caller adds the address and body. It
// reads config_ without a lock, so it may run only once Inited.
ZgwMessage ZgwClient::newMessage(uint64_t reqId, uint8_t type, uint32_t connId) const {
  ZgwMessage m;
  m.SetReqId(reqId);
  m.SetMessageType(type);
  m.SetMessageDirection(kDirectionRequest);
  m.SetCaller(0);
  m.SetClientIp(client_ip_);
  m.SetClientVpcId(config_.ClientVpcId);
  m.SetClientProcessFlag(config_.ClientProcessFlag);
  m.SetTimeoutMs(kTimeoutMs);
  m.SetInnerCode(kInnerCodeSuccess);
  m.SetInnerMsg(std::string(kDefaultInnerMsg));
  m.SetConnectionId(connId);
  return m;
}

tools::Result<std::string> ZgwClient::Call(const std::string& outerReqId, const RpcMetadata& metadata,
                                           std::string body) {
  if (!Inited()) return tools::Fail(std::string(kErrNotInited));
  if (outerReqId.empty()) return tools::Fail(std::string(kErrBlankReqId));

  // The marks feed one debug line only; where it would not be written they cost a clock read, a local time
  // conversion and a format per call for nothing.
  TimestampUtil marks;
  if (log_.Visible(tools::log::Level::kDebug)) {
    marks.SetOuterReqId(outerReqId);
    marks.SetVpcId(config_.ClientVpcId);
    marks.SetProcessFlag(config_.ClientProcessFlag);
    marks.SetIp(config_.ClientIp);
    marks.SetNeedMark(true);
  }
  marks.Mark("client_call_gateway");

  constexpr int kAttempts = 2;
  uint64_t reqId = 0;
  tools::Result<ZgwMessage> result = tools::Fail(std::string(kErrNotInited));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    reqId = NextReqId();
    auto conn = pool_.get();
    if (!conn) {
      result = tools::Fail(conn.error());
      break;
    }
    ZgwMessage request = newMessage(reqId, kMessageTypeCall, (*conn)->ConnId());
    request.SetServerName(metadata.ServerName);
    request.SetHandlerName(metadata.HandlerName);
    request.SetOuterReqId(outerReqId);
    request.SetVersion(metadata.Version);
    // The last attempt may take the body; an earlier one needs it again.
    request.SetBody(attempt + 1 == kAttempts ? std::move(body) : body);
    request.SetBodyGzipped(metadata.BodyGzipped);
    result = (*conn)->writeSync(request);
    if (result) break;
    const Retry* retry = classify(result.error());
    if (retry == nullptr) break;
    log_.Warn("gateway retry for {}, reqId:{}, outerReqId:{}", retry->reason, reqId, outerReqId);
  }

  marks.SetReqId(reqId);
  if (!result) {
    log_.Warn("a net error happens after some times of retry, reqId:{}, outerReqId:{}", reqId, outerReqId);
    marks.Mark("rpc_error");
    if (marks.NeedMark()) log_.Debug("{}", marks.GetResultV2());
    return tools::Fail(result.error());
  }
  if (result->InnerCode() == kInnerCodeSuccess) {
    marks.Mark("after_call");
    if (marks.NeedMark()) log_.Debug("{}", marks.GetResultV2());
    return result->TakeBody();
  }
  log_.Warn("a biz error happens, reqId:{}, outerReqId:{}", reqId, outerReqId);
  marks.Mark("biz_error");
  if (marks.NeedMark()) log_.Debug("{}", marks.GetResultV2());
  return tools::Failf("call error [{}:{}]", result->InnerCode(), result->InnerMsg());
}

void ZgwClient::submitRequest(ZgwMessage request, std::shared_ptr<ZgwConn> conn) {
  // The job owns what it needs; a refused one hands them back through `parked`.
  struct Parked {
    ZgwMessage request;
    std::shared_ptr<ZgwConn> conn;
  };
  // Shared between the job and this function, because moving the request straight into the job
  // would lose it on refusal. After a successful submit it belongs to the handler thread and must
  // not be touched here.
  auto parked = std::make_shared<Parked>(Parked{std::move(request), std::move(conn)});
  if (handlers_pool_.TrySubmit([this, parked] { handleRequest(std::move(parked->request), parked->conn); })) {
    return;
  }
  ZgwMessage& busy = parked->request;
  // The throttle limits only the warning; the busy reply is posted for each refused call.
  if (auto held = busy_log_.Pass()) {
    log_.Warn("server call refused, the handlers are busy, reqId:{}, outerReqId:{}, handlerName:{}{}",
              busy.ReqId(), busy.OuterReqId(), busy.HandlerName(), LogThrottle::Summary(*held));
  }
  // The request itself is turned into the reply, so its id and caller fields go back unchanged.
  busy.SetInnerCode(kInnerCodeBusy);
  busy.SetInnerMsg(std::string(kMsgBusy));
  busy.SetMessageDirection(kDirectionResponse);
  parked->conn->post(busy, ZgwConn::Outgoing::kReply);
}

void ZgwClient::handleRequest(ZgwMessage request, const std::shared_ptr<ZgwConn>& conn) {
  TimestampUtil marks;
  marks.SetReqId(request.ReqId());
  marks.SetOuterReqId(request.OuterReqId());
  marks.SetNeedMark(log_.Visible(tools::log::Level::kDebug));
  marks.Mark("gateway_call_client");

  auto reply = [&](const ZgwMessage& message) { conn->post(message, ZgwConn::Outgoing::kReply); };

  auto h = handler(request.HandlerName());
  if (!h) {
    log_.Warn("can not get client handler by handlerName:{}, reqId:{}, outerReqId:{}", request.HandlerName(),
              request.ReqId(), request.OuterReqId());
    request.SetInnerCode(kInnerCodeNoHandler);
    request.SetInnerMsg(std::string(kMsgNoHandler));
    request.SetMessageDirection(kDirectionResponse);
    reply(std::move(request));
    marks.Mark("no_handler_exception");
    log_.Debug("{}", marks.GetResult());
    return;
  }

  marks.Mark("before_handle");
  tools::metrics::Get(tools::metrics::kServerCalls, {{"handler", request.HandlerName()}}).Add();
  tools::Result<std::string> result = tools::Fail(std::string("handler failed"));
  try {
    result = h->Handle(request.Body());
  } catch (const std::exception& e) {
    // Answered like a failed handler: the server gets a reply and the connection goes on.
    result = tools::Failf("handler threw: {}", e.what());
  } catch (...) {
    result = tools::Fail(std::string("handler threw an unknown exception"));
  }
  marks.Mark("after_handle");
  if (!result) {
    log_.Warn("executing client handler wrong, reqId:{}, outerReqId:{} {}", request.ReqId(),
              request.OuterReqId(), result.error().text());
    request.SetInnerCode(kInnerCodeHandlerFailed);
    request.SetInnerMsg(fmt::format("executing client handler wrong : {}", result.error().text()));
    request.SetMessageDirection(kDirectionResponse);
    reply(std::move(request));
    marks.Mark("handle_exception");
    log_.Debug("{}", marks.GetResult());
    return;
  }
  request.SetMessageDirection(kDirectionResponse);
  request.SetBody(std::move(*result));
  reply(std::move(request));
  marks.Mark("write_ok");
  log_.Debug("{}", marks.GetResult());
}

// Initialising a local static is thread-safe, so concurrent first callers get the same client. It
// starts with default options and still needs Init.
ZgwClient& GetZgwClientInstance() {
  // Never destroyed: its tasks run until the process ends.
  static ZgwClient* const instance = new ZgwClient();
  return *instance;
}

}  // namespace ozmo::gateway
