// One HTTP listener bound on 127.0.0.1 and served from a task of its own (LoopbackTask): the control
// endpoint, the web view and the object store each hold one. The control endpoint and the web view, which
// a browser on the machine can reach, share the shell around it (LoopbackEndpoint).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tools/result.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace ozmo::devserver {

class LoopbackTask {
 public:
  LoopbackTask() = default;
  ~LoopbackTask() { Stop(); }
  LoopbackTask(const LoopbackTask&) = delete;
  LoopbackTask& operator=(const LoopbackTask&) = delete;

  // Binds `http` to 127.0.0.1:port (0 takes a free port) and serves it on a task named `thread_name`;
  // gives the bound port. `what` names the listener in the bind error. `http` must outlive Stop.
  tools::Result<uint16_t> Start(httplib::Server& http, uint16_t port, std::string_view what,
                                const char* thread_name);
  // Stops serving and joins; requests in progress finish first. Does nothing when not serving.
  void Stop();
  // The bound port, set before the first request is served; 0 before Start.
  uint16_t port() const { return port_; }

 private:
  httplib::Server* http_ = nullptr;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> finished_{false};
  std::jthread task_;
};

// An HTTP server on 127.0.0.1 with a pool of 4 and a bounded body, that refuses before routing what a page
// of another site can send through the browser: a request whose Host is not this endpoint's loopback name
// with its port (127.0.0.1, localhost or [::1]; 403, so a name rebound to 127.0.0.1 reaches nothing), a
// POST that names another origin (403), and a POST whose content type is not JSON (415, the types a page
// may send unasked). Safe for concurrent use once started.
class LoopbackEndpoint {
 public:
  // Writes a refusal with `status` and `text` in the endpoint's own form.
  using Refuse = std::function<void(httplib::Response& res, int status, const std::string& text)>;

  // `what` names the endpoint in its refusals and bind error ("web view"); `thread_name` its task.
  LoopbackEndpoint(std::string what, const char* thread_name, size_t max_body, Refuse refuse);
  ~LoopbackEndpoint();
  LoopbackEndpoint(const LoopbackEndpoint&) = delete;
  LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;

  // The server to add routes to, before Start.
  httplib::Server& http();
  // Binds 127.0.0.1:port (0 takes a free port), serves from a task of its own, and gives the bound port.
  tools::Result<uint16_t> Start(uint16_t port);
  // Stops serving and joins; requests in progress finish first.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  LoopbackTask task_;  // Last: stopped first.
};

}  // namespace ozmo::devserver
