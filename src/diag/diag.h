// The diagnostics listener: a small HTTP server on loopback with the process's own pages (command line,
// stacks of all threads, memory figures) and the routes other packages add to the default router (the
// transport's debug entry points). It has no authentication, so it never listens beyond 127.0.0.1, binds
// its port exclusively, answers only requests whose Host is a loopback name (127.0.0.1, localhost, [::1],
// with or without its port; 403 otherwise, against names rebound to loopback), and accepts commands (routes
// that act: stop services, upgrade) only as POST with a JSON body and without the Origin header a browser
// page's request carries. It holds few descriptors and threads whatever its clients do: bounded bodies, a
// bounded time to read a request, a bounded number of connections (beyond it, refused at once).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

struct Route {
  Handler handler;
  // A command: served only for a POST with a JSON content type and no Origin header (403 with one, 405
  // for another method, 415 for another content type); the handler gets the body. A page (the default)
  // answers GET and POST, with the query and form parameters.
  bool command = false;
};

// Routes by exact path. Safe for concurrent use: routes may be added while the listener serves.
class Router {
 public:
  // A page; replaces an earlier route of the path.
  void Handle(const std::string& path, Handler handler);
  // A command; replaces an earlier route of the path.
  void HandleCommand(const std::string& path, Handler handler);
  // The handler for `path`, or an empty function.
  Handler Find(const std::string& path) const;
  std::optional<Route> Lookup(const std::string& path) const;
  // The registered paths, sorted.
  std::vector<std::string> Paths() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;  // Guarded by mu_.
};

// The process's router; it starts with the built-in pages.
Router& DefaultRouter();

// What a listener holds at most.
struct ListenerLimits {
  size_t max_body = 64 << 10;                    // Larger bodies: 413.
  std::chrono::milliseconds read_request{5000};  // To read a request whole; then the connection ends.
  std::chrono::milliseconds write_reply{5000};   // For each write of the reply.
  size_t workers = 2;                            // Requests served at a time.
  size_t max_connections = 8;                    // Served or waiting; beyond: 503 and closed at once.
};

// Serves a router on host:port from a task of its own until Stop or destruction.
class Listener {
 public:
  // `router` must outlive the listener.
  explicit Listener(Router& router, ListenerLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and starts serving; port 0 picks a free port (see Port()). A port another socket holds, even
  // one of the same user, fails: "listen tcp <host>:<port>: bind: <reason>".
  tools::Result<void> Start(const std::string& host, int port);
  int Port() const { return port_; }
  // Stops serving and joins the task. Idempotent.
  void Stop();

 private:
  struct Impl;
  Router& router_;
  const ListenerLimits limits_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::jthread task_;  // Last: joined before the server it runs is destroyed.
};

}  // namespace ozmo::diag
