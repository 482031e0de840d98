#include "diag/diag.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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
  routes_[path] = Route{std::move(handler), false};
}

void Router::HandleCommand(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{std::move(handler), true};
}

Handler Router::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(path);
  return it == routes_.end() ? Handler() : it->second.handler;
}

std::optional<Route> Router::Lookup(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(path);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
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

namespace {

using Clock = std::chrono::steady_clock;

// Set on the accepting thread while it turns a connection away, for BoundedServer to see.
thread_local bool t_refusing = false;

// Waits for `events` on `fd` until `deadline`; false when it passed or the wait failed.
bool waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A connection's stream with one deadline for reading the request, however slowly its bytes come, and
// one per write.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, const ListenerLimits& limits)
      : fd_(fd), read_deadline_(Clock::now() + limits.read_request), write_timeout_(limits.write_reply) {}

  bool is_readable() const override { return waitFd(fd_, POLLIN, read_deadline_); }
  bool is_writable() const override { return waitFd(fd_, POLLOUT, Clock::now() + write_timeout_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    auto* p = reinterpret_cast<sockaddr*>(&sa);
    if ((remote ? ::getpeername(fd_, p, &len) : ::getsockname(fd_, p, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
      port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const Clock::time_point read_deadline_;
  const std::chrono::milliseconds write_timeout_;
};

// The HTTP server with one request per connection, read through a DeadlineStream; a connection turned
// away is answered 503 and closed without being read.
class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(const ListenerLimits& limits) : limits_(limits) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = true;
    if (t_refusing) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
          "Connection: close\r\n\r\nbusy\n";
      (void)!::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      DeadlineStream stream(sock, limits_);
      bool closed = false;
      ok = process_request(stream, /*close_connection=*/true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const ListenerLimits limits_;
};

// A few workers and a bounded wait for them: a connection beyond the bound is refused on the accepting
// thread at once, so the listener holds at most max_connections descriptors however many clients come.
class BoundedQueue : public httplib::TaskQueue {
 public:
  explicit BoundedQueue(const ListenerLimits& limits) : max_(limits.max_connections) {
    for (size_t i = 0; i < std::max<size_t>(limits.workers, 1); ++i) {
      workers_.emplace_back([this] { work(); });
    }
  }
  ~BoundedQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && held_ < max_) {
        ++held_;
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    t_refusing = true;
    fn();
    t_refusing = false;
  }

  // Turns the waiting connections away and joins the workers once their requests end.
  void shutdown() override {
    std::deque<std::function<void()>> waiting;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      waiting.swap(jobs_);
    }
    cv_.notify_all();
    t_refusing = true;
    for (auto& fn : waiting) fn();
    t_refusing = false;
    for (auto& t : workers_) t.join();
  }

 private:
  void work() {
    tools::SetThreadName("diag-http-w");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (closed_) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      tools::Guarded(fn);
      lock.lock();
      --held_;
    }
  }

  const size_t max_;
  std::mutex mu_;  // Guards the state below.
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t held_ = 0;  // Connections waiting or being served.
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

bool isJson(const std::string& content_type) {
  const std::string_view kJson = "application/json";
  if (content_type.size() < kJson.size()) return false;
  for (size_t i = 0; i < kJson.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != kJson[i]) return false;
  }
  return content_type.size() == kJson.size() || content_type[kJson.size()] == ';' ||
         content_type[kJson.size()] == ' ';
}

// Whether `host`, a request's Host header, names this listener by a loopback name, with or without its
// port. A page of another site whose name was rebound to 127.0.0.1 sends that site's name.
bool loopbackHost(std::string_view host, int port) {
  const std::string own_port = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!host.starts_with(name)) continue;
    const std::string_view rest = host.substr(name.size());
    if (rest.empty() || rest == own_port) return true;
  }
  return false;
}

// Why a command request is refused, or nothing.
std::optional<Reply> refusal(const httplib::Request& req) {
  // A browser adds Origin to every cross-site request it sends; local tools (curl) do not.
  if (req.has_header("Origin"))
    return Reply{403, "text/plain; charset=utf-8", "cross-origin requests are refused\n"};
  if (req.method != "POST") return Reply{405, "text/plain; charset=utf-8", "commands are POST only\n"};
  if (!isJson(req.get_header_value("Content-Type"))) {
    return Reply{415, "text/plain; charset=utf-8", "commands take a body of type application/json\n"};
  }
  return std::nullopt;
}

}  // namespace

struct Listener::Impl {
  explicit Impl(const ListenerLimits& limits) : server(limits) {}
  BoundedServer server;
  std::atomic<bool> finished{false};
};

Listener::Listener(Router& router, ListenerLimits limits)
    : router_(router), limits_(limits), impl_(std::make_unique<Impl>(limits_)) {}

Listener::~Listener() { Stop(); }

tools::Result<void> Listener::Start(const std::string& host, int port) {
  auto& server = impl_->server;
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    if (!loopbackHost(req.get_header_value("Host"), port_)) {
      res.status = 403;
      res.set_content("this listener answers loopback names only\n", "text/plain; charset=utf-8");
      return;
    }
    if (req.path == "/") {
      std::string index;
      for (const auto& p : router_.Paths()) index += p + "\n";
      res.set_content(index, "text/plain; charset=utf-8");
      return;
    }
    std::optional<Route> route = router_.Lookup(req.path);
    if (!route) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    Request r{req.method, req.path, {}, req.body};
    std::optional<Reply> reply;
    if (route->command) {
      reply = refusal(req);
    } else {
      for (const auto& [k, v] : req.params) r.params.try_emplace(k, v);  // A repeated field: the first value.
    }
    if (!reply) {
      try {
        reply = route->handler(r);
      } catch (const std::exception& e) {
        reply = Reply{500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
      }
    }
    res.status = reply->status;
    res.set_content(reply->body, reply->content_type.c_str());
  };
  server.new_task_queue = [this] { return new BoundedQueue(limits_); };
  server.set_payload_max_length(limits_.max_body);
  // The library's default adds SO_REUSEPORT, which lets any process of the same user share the port and
  // receive part of its commands. SO_REUSEADDR alone still allows a quick restart.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.Get(".*", serve);
  server.Post(".*", serve);

  errno = 0;
  int bound = port == 0 ? server.bind_to_any_port(host.c_str())
                        : (server.bind_to_port(host.c_str(), port) ? port : -1);
  if (bound < 0) {
    const int err = errno;
    return tools::Failf("listen tcp {}:{}: bind: {}", host, port,
                        err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind"));
  }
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
