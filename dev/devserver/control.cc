#include "devserver/control.h"

#include <httplib.h>

#include <ostream>

#include "devserver/server.h"
#include "tools/stack.h"
#include "tools/text.h"

namespace ozmo::devserver {

namespace {

using nlohmann::json;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr size_t kMaxRequestBody = 1 << 20;
// The longest wait a caller may ask for.
constexpr int64_t kMaxTimeoutMs = 10 * 60 * 1000;

// The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
// throw from inside the HTTP handler.
std::string pretty(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

// The body of POST /call, or a text saying what is wrong with it.
struct CallRequest {
  std::string handler;
  StringMap params;
  std::string cid;
  std::chrono::milliseconds timeout = kDefaultCallTimeout;
};

// Optional fields that are absent or null keep the defaults of CallRequest, and unknown keys are
// ignored: {"handler":"ping","timeoutMs":null} calls ping with kDefaultCallTimeout.
tools::Result<CallRequest> parseCall(const std::string& body) {
  try {
    json doc = json::parse(body);
    if (!doc.is_object()) return tools::Fail("the body is not a JSON object");
    CallRequest call;
    auto handler = doc.find("handler");
    // The type is tested before get, which throws on a mismatch; the catch below would then report
    // a wrong type as a body that is not JSON.
    if (handler == doc.end() || !handler->is_string() || handler->get<std::string>().empty()) {
      return tools::Fail("\"handler\" must be a non-empty string");
    }
    call.handler = handler->get<std::string>();
    if (auto params = doc.find("params"); params != doc.end() && !params->is_null()) {
      if (!params->is_object()) return tools::Fail("\"params\" must be an object of strings");
      for (const auto& [key, value] : params->items()) {
        if (!value.is_string()) return tools::Failf("param {} is not a string", tools::QuoteString(key));
        call.params[key] = value.get<std::string>();
      }
    }
    if (auto cid = doc.find("cid"); cid != doc.end() && !cid->is_null()) {
      if (!cid->is_string()) return tools::Fail("\"cid\" must be a string");
      call.cid = cid->get<std::string>();
    }
    if (auto t = doc.find("timeoutMs"); t != doc.end() && !t->is_null()) {
      // Both ends are inclusive: 600000 passes, 600001 and 0 fail, and 1.5 fails because it is not
      // an integer.
      if (!t->is_number_integer() || t->get<int64_t>() <= 0 || t->get<int64_t>() > kMaxTimeoutMs) {
        return tools::Failf("\"timeoutMs\" must be a whole number from 1 to {}", kMaxTimeoutMs);
      }
      call.timeout = std::chrono::milliseconds(t->get<int64_t>());
    }
    return call;
  } catch (const std::exception& e) {
    return tools::Failf("the body is not JSON: {}", e.what());
  }
}

}  // namespace

ControlServer::ControlServer(Server& server)
    : server_(server),
      endpoint_("control endpoint", "devsrv-control", kMaxRequestBody,
                [](httplib::Response& res, int status, const std::string& text) {
                  res.status = status;
                  res.set_content(text + "\n", kText);
                }) {}

// The handlers capture `this`, so serving has to end before the members they use are destroyed.
ControlServer::~ControlServer() { Stop(); }

tools::Result<uint16_t> ControlServer::Start(uint16_t port) {
  httplib::Server& http = endpoint_.http();
  http.Post("/call", [this](const httplib::Request& req, httplib::Response& res) {
    auto call = parseCall(req.body);
    if (!call) {
      res.status = 400;
      res.set_content(call.error().text() + "\n", kText);
      return;
    }
    auto reply = server_.CallAgent(call->handler, call->params, call->cid, call->timeout);
    if (!reply) {
      res.status = HttpStatusForCallError(reply.error().text());
      res.set_content(reply.error().text() + "\n", kText);
      return;
    }
    res.set_content(*reply, kJson);
  });
  auto get = [this, &http](const char* path, json (Server::*what)() const) {
    http.Get(path, [this, what](const httplib::Request&, httplib::Response& res) {
      res.set_content(pretty((server_.*what)()), kJson);
    });
  };
  get("/status", &Server::Status);
  get("/shipping", &Server::Shipping);
  get("/faults", &Server::Faults);
  http.Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto command = ParseFaultCommand(req.body);
    if (!command) {
      res.status = 400;
      res.set_content(command.error().text() + "\n", kText);
      return;
    }
    res.set_content(pretty(server_.SetFault(*command)), kJson);
  });
  return endpoint_.Start(port);
}

void ControlServer::Stop() { endpoint_.Stop(); }

int RunControlCommand(uint16_t port, const ControlCommand& command, std::ostream& out, std::ostream& err) {
  httplib::Client client(kHost, port);
  client.set_connection_timeout(std::chrono::seconds(2));
  // Five seconds longer than the call itself, so that the server's own timeout error arrives
  // before the client gives up: a 10 s call is read for up to 15 s.
  client.set_read_timeout(command.timeout + std::chrono::seconds(5));
  const std::string where = fmt::format("{}:{}", kHost, port);
  const json body = {{"handler", command.handler},
                     {"params", command.params},
                     {"cid", command.cid},
                     {"timeoutMs", command.timeout.count()}};
  // Follows the same precedence as the choice below: a path in `get` wins over set_fault, and a
  // call is what remains.
  const bool call = command.get.empty() && !command.set_fault;
  httplib::Result res = !command.get.empty() ? client.Get(command.get)
                        : command.set_fault
                            ? client.Post("/faults", DumpLine(FaultCommandJson(command.fault)), kJson)
                            : client.Post("/call", DumpLine(body), kJson);
  if (!res) {
    err << "ozmo-devserver: cannot reach the control endpoint " << where << ": "
        << httplib::to_string(res.error()) << " (is the server running?)" << std::endl;
    return 1;
  }
  if (res->status != 200) {
    err << "ozmo-devserver: " << res->body;
    if (res->body.empty() || res->body.back() != '\n') err << "\n";
    err.flush();
    return 1;
  }
  // Printed before the document is parsed, so the caller sees it even when the checks below end in
  // 1.
  out << res->body;
  if (res->body.empty() || res->body.back() != '\n') out << "\n";
  out.flush();
  if (!call) return 0;
  auto response = ParseResponse(res->body);
  if (!response) {
    err << "ozmo-devserver: the agent's reply is not a Response document: " << response.error().text()
        << std::endl;
    return 1;
  }
  if (!response->success) {
    err << "ozmo-devserver: the agent answered Success false, code " << response->code << ": "
        << response->error << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace ozmo::devserver
