#include "diag/diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace ozmo::diag {
namespace {

using std::chrono::milliseconds;

// A client socket connected to 127.0.0.1:port, closed with the object.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives within `wait`, up to the end of the stream.
  std::string Receive(milliseconds wait) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/page", [this](const Request& r) {
      ++page_calls_;
      return Reply{200, "text/plain; charset=utf-8", "page " + r.method};
    });
    router_.HandleCommand("/switch", [this](const Request& r) {
      ++command_calls_;
      return Reply{200, "application/json", "got " + r.body};
    });
  }

  // Small limits, so that a test sees them act at once.
  static ListenerLimits Small() {
    ListenerLimits l;
    l.max_body = 1024;
    l.read_request = milliseconds(300);
    l.write_reply = milliseconds(5000);
    l.workers = 2;
    l.max_connections = 4;
    return l;
  }

  Router router_;
  std::atomic<int> page_calls_{0};
  std::atomic<int> command_calls_{0};
};

// The library's default socket options let a second listener share the port and take part of its
// commands; the port is now the first one's alone.
TEST_F(ListenerTest, SecondListenerOnThePortFails) {
  Listener first(router_);
  ASSERT_TRUE(first.Start("127.0.0.1", 0));
  Listener second(router_);
  auto taken = second.Start("127.0.0.1", first.Port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: Address already in use");
  // And the port still answers, from the first.
  httplib::Client http("127.0.0.1", first.Port());
  auto page = http.Get("/page");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "page GET");
}

// Commands stop services (and soon upgrade): only a JSON POST without the Origin header every browser page
// request carries reaches them. Pages stay open to GET, Origin or not.
TEST_F(ListenerTest, CommandsOnlyAsJsonPostWithoutOrigin) {
  Listener listener(router_, Small());
  ASSERT_TRUE(listener.Start("127.0.0.1", 0));
  httplib::Client http("127.0.0.1", listener.Port());
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
    std::string body;  // Empty: not checked.
  };
  const httplib::Headers origin{{"Origin", "http://evil.example"}};
  const Case cases[] = {
      {"JSON POST", [&] { return http.Post("/switch", R"({"params":{}})", "application/json"); }, 200,
       R"(got {"params":{}})"},
      {"JSON with a charset", [&] { return http.Post("/switch", "{}", "application/json; charset=utf-8"); },
       200, "got {}"},
      {"GET with the body in the query", [&] { return http.Get("/switch?body=%7B%7D"); }, 405, ""},
      {"form POST",
       [&] {
         return http.Post("/switch", httplib::Params{{"body", "{}"}});
       },
       415, ""},
      {"text POST", [&] { return http.Post("/switch", "{}", "text/plain"); }, 415, ""},
      {"JSON POST from a page", [&] { return http.Post("/switch", origin, "{}", "application/json"); }, 403,
       ""},
      {"page GET", [&] { return http.Get("/page"); }, 200, "page GET"},
      {"page GET from a page", [&] { return http.Get("/page", origin); }, 200, "page GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.send();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }
  EXPECT_EQ(command_calls_.load(), 2);  // The two accepted ones only.
}

// Any Host was answered, so a page of a site whose name was rebound to 127.0.0.1 read /debug/cmdline and
// /metrics: only loopback names are served now.
TEST_F(ListenerTest, OnlyLoopbackHostNamesAreServed) {
  Listener listener(router_, Small());
  ASSERT_TRUE(listener.Start("127.0.0.1", 0));
  httplib::Client http("127.0.0.1", listener.Port());
  const std::string port = std::to_string(listener.Port());
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"[::1]:" + port, 200},
      {"127.0.0.1", 200},
      {"localhost", 200},
      {"[::1]", 200},
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"localhost.evil.example:" + port, 403},
      {"127.0.0.1:1", 403},
      {"localhost:" + port + "0", 403},
  };
  for (const auto& [host, status] : cases) {
    for (const char* path : {"/page", "/"}) {
      auto r = http.Get(path, {{"Host", host}});
      ASSERT_TRUE(r) << host;
      EXPECT_EQ(r->status, status) << host << " " << path;
    }
  }
  auto command = http.Post("/switch", {{"Host", "evil.example:" + port}}, "{}", "application/json");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->status, 403);
  EXPECT_EQ(command_calls_.load(), 0);
  EXPECT_EQ(page_calls_.load(), 6);
}

// A 1 GiB body was read whole into memory; bodies beyond the bound are refused unread.
TEST_F(ListenerTest, LargeBodyIsRefused) {
  Listener listener(router_, Small());
  ASSERT_TRUE(listener.Start("127.0.0.1", 0));
  httplib::Client http("127.0.0.1", listener.Port());
  auto big = http.Post("/switch", std::string(4096, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto small = http.Post("/switch", std::string(512, 'x'), "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(command_calls_.load(), 1);
}

// Two clients that trickle a request without end held both workers: a request now has a bounded time to
// arrive whole.
TEST_F(ListenerTest, SlowRequestsRunOutOfTime) {
  Listener listener(router_, Small());
  ASSERT_TRUE(listener.Start("127.0.0.1", 0));
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawClient>(listener.Port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send("GET /page HTTP/1.1\r\n"));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (int i = 0; i < 1500 && trickling.load(); ++i) {  // At most 30 s, the longest the answer is awaited.
      for (auto& c : slow) (void)c->Send("X");
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  // Served once the slow ones ran out of time, well before they stop trickling.
  RawClient waiting(listener.Port());
  ASSERT_TRUE(waiting.Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string answer = waiting.Receive(testsupport::kWait);
  trickling.store(false);
  trickle.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(page_calls_.load(), 1);
}

// A thousand idle connections used up the agent's descriptors, and the collectors lost records. Beyond
// the bound, connections are answered 503 and closed at once.
TEST_F(ListenerTest, SurplusConnectionsAreRefusedAtOnce) {
  ListenerLimits limits = Small();
  limits.read_request = milliseconds(20000);  // The held ones stay held while the test looks.
  Listener listener(router_, limits);
  ASSERT_TRUE(listener.Start("127.0.0.1", 0));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<RawClient>(listener.Port()));
  const size_t want = idle.size() - limits.max_connections;
  std::vector<bool> answered(idle.size(), false);
  size_t refused = 0;
  for (int round = 0; round < 100 && refused < want; ++round) {  // At most about 12 s on a loaded machine.
    for (size_t i = 0; i < idle.size(); ++i) {
      if (answered[i]) continue;
      const std::string r = idle[i]->Receive(milliseconds(10));
      if (r.rfind("HTTP/1.1 503", 0) == 0) {
        answered[i] = true;
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, want);
  for (size_t i = 0; i < idle.size(); ++i) {
    if (!answered[i]) {
      EXPECT_EQ(idle[i]->Receive(milliseconds(10)), "") << "a held connection was answered";
    }
  }
  idle.clear();  // The held ones end their requests by closing, and their places come free.
  httplib::Client http("127.0.0.1", listener.Port());
  int status = 0;
  for (int i = 0; i < 250 && status != 200; ++i) {  // At most 5 s.
    if (auto page = http.Get("/page")) status = page->status;
    if (status != 200) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace ozmo::diag
