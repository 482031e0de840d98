// One HTTP listener bound on 127.0.0.1 and served from a task of its own: the control endpoint, the web
// view and the object store each hold one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

#include "tools/result.h"

namespace httplib {
class Server;
}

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

 private:
  httplib::Server* http_ = nullptr;
  std::atomic<bool> finished_{false};
  std::jthread task_;
};

}  // namespace ozmo::devserver
