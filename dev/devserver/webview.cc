#include "devserver/webview.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "devserver/server.h"
#include "tools/stack.h"

namespace ozmo::devserver {

namespace {

using nlohmann::json;

// Sent as the type of every JSON answer and also matched as a prefix of a POST's Content-Type, so
// "application/json; charset=utf-8" passes.
constexpr const char* kJson = "application/json";
constexpr size_t kMaxRequestBody = 64 * 1024;
// A button waits this long for the agent; the page's own request outlasts it.
constexpr std::chrono::milliseconds kCallTimeout{10000};
// The page loads nothing from elsewhere and runs no inline script.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Agent texts may hold bytes that are not valid UTF-8. The replace handler substitutes them, where
// the default dump would throw.
void sendJson(httplib::Response& res, const json& doc, int status = 200) {
  res.status = status;
  res.set_content(doc.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

void sendError(httplib::Response& res, int status, const std::string& text) {
  sendJson(res, {{"error", text}}, status);
}

// The switch body {"cmd":"start"|"stop","name":NAME} as call params.
tools::Result<StringMap> parseSwitch(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  // Broken JSON parses to a discarded value, which is not an object either, so this one test
  // covers both cases.
  if (!doc.is_object()) return tools::Fail("the body is not a JSON object");
  auto cmd = doc.find("cmd");
  auto name = doc.find("name");
  if (cmd == doc.end() || !cmd->is_string() || (*cmd != "start" && *cmd != "stop")) {
    return tools::Fail("\"cmd\" must be \"start\" or \"stop\"");
  }
  if (name == doc.end() || !name->is_string() || name->get<std::string>().empty()) {
    return tools::Fail("\"name\" must be a non-empty string");
  }
  // Just these two keys are passed on; other members of the body are dropped.
  return StringMap{{"cmd", cmd->get<std::string>()}, {"name", name->get<std::string>()}};
}

}  // namespace

WebView::WebView(Server& server)
    : server_(server),
      endpoint_(
          "web view", "devsrv-web", kMaxRequestBody,
          [](httplib::Response& res, int status, const std::string& text) { sendError(res, status, text); }) {
}

WebView::~WebView() { Stop(); }

tools::Result<uint16_t> WebView::Start(uint16_t port) {
  httplib::Server& http = endpoint_.http();
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"Content-Security-Policy", kPolicy},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-store"}});

  for (const char* path : {"/", "/index.html", "/app.js", "/style.css"}) {
    http.Get(path, [](const httplib::Request& req, httplib::Response& res) {
      const WebAsset* asset = FindWebAsset(req.path == "/index.html" ? "/" : req.path);
      res.set_content(asset->body, asset->type);
    });
  }
  http.Get("/api/agents", [this](const httplib::Request&, httplib::Response& res) {
    sendJson(res, {{"now", unixNow()}, {"agents", server_.Status()["agents"]}});
  });
  http.Get(R"(/api/agents/([^/]+)/sar)", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t since = 0;
    if (req.has_param("since")) {
      const std::string text = req.get_param_value("since");
      try {
        size_t used = 0;
        since = std::stoll(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
      } catch (const std::exception&) {
        sendError(res, 400, "\"since\" must be a whole number of Unix seconds");
        return;
      }
    }
    sendJson(res, server_.View().SarJson(req.matches[1], since));
  });
  http.Get(R"(/api/agents/([^/]+)/processes)", [this](const httplib::Request& req, httplib::Response& res) {
    sendJson(res, server_.View().ProcessesJson(req.matches[1]));
  });
  http.Get(R"(/api/agents/([^/]+)/calls)", [this](const httplib::Request& req, httplib::Response& res) {
    sendJson(res, server_.View().CallsJson(req.matches[1]));
  });
  auto call = [this](const std::string& cid, const std::string& handler, const StringMap& params,
                     httplib::Response& res) {
    auto reply = server_.CallAgent(handler, params, cid, kCallTimeout);
    if (!reply) {
      sendError(res, HttpStatusForCallError(reply.error().text()), reply.error().text());
      return;
    }
    res.set_content(*reply, kJson);
  };
  http.Post(R"(/api/agents/([^/]+)/ping)", [call](const httplib::Request& req, httplib::Response& res) {
    call(req.matches[1], "ping", {}, res);
  });
  http.Post(R"(/api/agents/([^/]+)/switch)", [call](const httplib::Request& req, httplib::Response& res) {
    auto params = parseSwitch(req.body);
    if (!params) {
      sendError(res, 400, params.error().text());
      return;
    }
    call(req.matches[1], "switch", *params, res);
  });
  // The write routes answer nothing but POST.
  http.Get(R"(/api/agents/([^/]+)/(ping|switch))", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "POST");
    sendError(res, 405, "use POST");
  });

  return endpoint_.Start(port);
}

void WebView::Stop() { endpoint_.Stop(); }

}  // namespace ozmo::devserver
