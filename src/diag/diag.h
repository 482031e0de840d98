// The diagnostics listener: a small HTTP server on loopback with the process's own pages (command line,
// stacks of all threads, memory figures) and the routes other packages add to the default router (the
// transport's debug entry points). It has no authentication, so it never listens beyond 127.0.0.1.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/result.h"

namespace ozmo::diag {

inline constexpr int kPort = 19527;
inline constexpr const char* kHost = "127.0.0.1";

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;  // Query and form parameters; of a repeated one, the first.
  std::string body;
};

struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

using Handler = std::function<Reply(const Request&)>;

// Routes by exact path. Safe for concurrent use: routes may be added while the listener serves.
class Router {
 public:
  void Handle(const std::string& path, Handler handler);
  // The handler for `path`, or an empty function.
  Handler Find(const std::string& path) const;
  // The registered paths, sorted.
  std::vector<std::string> Paths() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;  // Guarded by mu_.
};

// The process's router; it starts with the built-in pages.
Router& DefaultRouter();

// Serves a router on host:port from a task of its own until Stop or destruction.
class Listener {
 public:
  // `router` must outlive the listener.
  explicit Listener(Router& router);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and starts serving; port 0 picks a free port (see Port()).
  tools::Result<void> Start(const std::string& host, int port);
  int Port() const { return port_; }
  // Stops serving and joins the task. Idempotent.
  void Stop();

 private:
  struct Impl;
  Router& router_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::jthread task_;  // Last: joined before the server it runs is destroyed.
};

}  // namespace ozmo::diag
