#include "diag/diag.h"

#include <httplib.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <utility>

#include "diag/metrics.h"
#include "tools/fs/fs.h"
#include "tools/log.h"
#include "tools/panic.h"
#include "tools/stack.h"
#include "tools/text.h"

namespace ozmo::diag {
namespace {

namespace log = tools::log;

// The file's content; empty when it cannot be read (the page then shows nothing of it).
std::string readFile(const std::string& path) {
  auto content = tools::fs::ReadFile(path);
  return content ? std::move(*content) : std::string();
}

Reply cmdlinePage(const Request&) {
  std::string raw = readFile("/proc/self/cmdline");
  std::string text;
  for (char c : raw) text.push_back(c == '\0' ? '\n' : c);
  return Reply{200, "text/plain; charset=utf-8", text};
}

Reply stacksPage(const Request&) { return Reply{200, "text/plain; charset=utf-8", tools::DumpAllStacks()}; }

Reply memoryPage(const Request&) {
  std::string out;
  tools::ForEachLine(readFile("/proc/self/status"), [&](std::string_view line) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) {
      out.append(line).push_back('\n');
    }
  });
  struct mallinfo2 mi = ::mallinfo2();
  out +=
      fmt::format("HeapArena:\t{} bytes\nHeapInUse:\t{} bytes\nHeapFree:\t{} bytes\nHeapMmapped:\t{} bytes\n",
                  mi.arena, mi.uordblks, mi.fordblks, mi.hblkhd);
  return Reply{200, "text/plain; charset=utf-8", out};
}

Router* makeDefaultRouter() {
  auto* router = new Router();  // Lives as long as the process; the listener may still use it at exit.
  router->Handle("/debug/cmdline", cmdlinePage);
  router->Handle("/debug/stacks", stacksPage);
  router->Handle("/debug/memory", memoryPage);
  router->Handle(kMetricsPath, metricsPage);
  return router;
}

}  // namespace

void Router::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

Handler Router::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(path);
  return it == routes_.end() ? Handler() : it->second;
}

std::vector<std::string> Router::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& [path, handler] : routes_) paths.push_back(path);
  return paths;
}

Router& DefaultRouter() {
  static Router* router = makeDefaultRouter();
  return *router;
}

struct Listener::Impl {
  httplib::Server server;
  std::atomic<bool> finished{false};
};

Listener::Listener(Router& router) : router_(router), impl_(std::make_unique<Impl>()) {}

Listener::~Listener() { Stop(); }

tools::Result<void> Listener::Start(const std::string& host, int port) {
  auto& server = impl_->server;
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/") {
      std::string index;
      for (const auto& p : router_.Paths()) index += p + "\n";
      res.set_content(index, "text/plain; charset=utf-8");
      return;
    }
    Handler handler = router_.Find(req.path);
    if (!handler) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    Request r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.params) r.params.try_emplace(k, v);  // A repeated field: the first value.
    Reply reply;
    try {
      reply = handler(r);
    } catch (const std::exception& e) {
      reply = Reply{500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  };
  // A few pages for one person at a time: two workers instead of one per core.
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  server.Get(".*", serve);
  server.Post(".*", serve);

  int bound = port == 0 ? server.bind_to_any_port(host.c_str())
                        : (server.bind_to_port(host.c_str(), port) ? port : -1);
  if (bound < 0) return tools::Failf("listen tcp {}:{}: cannot bind", host, port);
  port_ = bound;
  task_ = std::jthread([this] {
    tools::SetThreadName("diag-http");
    tools::Guarded([this] {
      if (!impl_->server.listen_after_bind()) log::Warn("Start http server failed: the server stopped");
    });
    impl_->finished = true;
  });
  return {};
}

void Listener::Stop() {
  if (!task_.joinable()) return;
  // stop() does nothing until the task is inside listen, so wait for that (or for the task to end).
  while (!impl_->finished && !impl_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
  task_.join();
}

}  // namespace ozmo::diag
