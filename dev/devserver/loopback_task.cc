#include "devserver/loopback_task.h"

#include <httplib.h>

#include <chrono>

#include "tools/stack.h"

namespace ozmo::devserver {
namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr char kJson[] = "application/json";

}  // namespace

tools::Result<uint16_t> LoopbackTask::Start(httplib::Server& http, uint16_t port, std::string_view what,
                                            const char* thread_name) {
  int bound = -1;
  if (port == 0) {
    bound = http.bind_to_any_port(kHost);
  } else if (http.bind_to_port(kHost, port)) {
    bound = port;
  }
  if (bound <= 0) return tools::Failf("{}: cannot bind {}:{}", what, kHost, port);
  http_ = &http;
  port_ = static_cast<uint16_t>(bound);
  finished_ = false;
  task_ = std::jthread([this, thread_name] {
    tools::SetThreadName(thread_name);
    http_->listen_after_bind();
    finished_ = true;
  });
  return static_cast<uint16_t>(bound);
}

void LoopbackTask::Stop() {
  if (!task_.joinable()) return;
  // stop() has no effect until the task is inside listen_after_bind, so wait for that (bounded by the
  // task ending on its own).
  for (int i = 0; i < 5000 && !finished_ && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
  task_.join();
}

namespace {

// Whether `host` (a Host header, or an origin without its scheme) names the endpoint on `port` of loopback.
bool ownHost(const std::string& host, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == kHost + suffix || host == "localhost" + suffix || host == "[::1]" + suffix;
}

}  // namespace

struct LoopbackEndpoint::Impl {
  const std::string what;
  const char* const thread_name;
  httplib::Server http;
};

LoopbackEndpoint::LoopbackEndpoint(std::string what, const char* thread_name, size_t max_body, Refuse refuse)
    : impl_(new Impl{std::move(what), thread_name, {}}) {
  httplib::Server& http = impl_->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  http.set_payload_max_length(max_body);
  http.set_pre_routing_handler(
      [this, refuse = std::move(refuse)](const httplib::Request& req, httplib::Response& res) {
        const uint16_t port = task_.port();
        if (!ownHost(req.get_header_value("Host"), port)) {
          refuse(res, 403, "this " + impl_->what + " answers on its loopback address only");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST") {
          const std::string origin = req.get_header_value("Origin");
          if (!origin.empty() && !ownHost(origin.rfind("http://", 0) == 0 ? origin.substr(7) : "", port)) {
            refuse(res, 403, "a request from another origin");
            return httplib::Server::HandlerResponse::Handled;
          }
          if (req.get_header_value("Content-Type").rfind(kJson, 0) != 0) {
            refuse(res, 415, "POST wants Content-Type application/json");
            return httplib::Server::HandlerResponse::Handled;
          }
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
}

LoopbackEndpoint::~LoopbackEndpoint() { Stop(); }

httplib::Server& LoopbackEndpoint::http() { return impl_->http; }

tools::Result<uint16_t> LoopbackEndpoint::Start(uint16_t port) {
  return task_.Start(impl_->http, port, impl_->what, impl_->thread_name);
}

void LoopbackEndpoint::Stop() { task_.Stop(); }

}  // namespace ozmo::devserver
