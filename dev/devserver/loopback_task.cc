#include "devserver/loopback_task.h"

#include <httplib.h>

#include <chrono>

#include "tools/stack.h"

namespace ozmo::devserver {
namespace {

constexpr char kHost[] = "127.0.0.1";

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

}  // namespace ozmo::devserver
