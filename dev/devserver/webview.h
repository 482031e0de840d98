// The development server's web view: a page that shows the connected agents and what they sent, and the
// small JSON API it reads, on 127.0.0.1 only. Routes:
//   GET  /, /app.js, /style.css           the page (built into the program)
//   GET  /api/agents                      {"now", "agents":[...]}: the agents of the server's status
//   GET  /api/agents/CID/sar[?since=T]    ViewBook::SarJson, samples from Unix second T (default all)
//   GET  /api/agents/CID/processes        ViewBook::ProcessesJson
//   GET  /api/agents/CID/calls            ViewBook::CallsJson
//   POST /api/agents/CID/ping             sends "ping"; 200 with the agent's Response document
//   POST /api/agents/CID/switch           body {"cmd":"start"|"stop","name":...}; sends "switch"
// A failed call answers {"error": text} with 503 (no such agent), 504 (no reply in time) or 502; a bad
// body 400. Requests pass the checks of LoopbackEndpoint (loopback Host, this page's origin, JSON POST
// bodies), so another site cannot drive the view through the browser. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devserver/loopback_task.h"
#include "tools/result.h"

namespace ozmo::devserver {

class Server;

class WebView {
 public:
  // `server` must outlive the view.
  explicit WebView(Server& server);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Binds 127.0.0.1:port (0 takes a free port), serves from a task of its own, and gives the bound port.
  tools::Result<uint16_t> Start(uint16_t port);
  // Stops serving and joins; requests in progress finish first.
  void Stop();

 private:
  Server& server_;
  LoopbackEndpoint endpoint_;  // Last: stopped first.
};

// The page's files, built into the program: the body and content type of `path` ("/", "/app.js",
// "/style.css"), or nullptr for any other path.
struct WebAsset {
  const char* body;
  const char* type;
};
const WebAsset* FindWebAsset(const std::string& path);

}  // namespace ozmo::devserver
