// Round trips of the gateway client's Call over loopback against a lean echo gateway, beside the floor:
// the same number of threads on the same number of plain sockets sending the same request bytes and
// reading the same reply bytes back from the same server.
// Counters: items_per_second (calls per second over all threads), p50_us and p99_us (per-thread
// percentiles, averaged over the threads), cpu_us (the whole process's CPU time per call, the echo
// server's share included, which is alike in every benchmark: steadier than the rate on a busy machine).
// On a shared machine compare medians of interleaved runs:
//   --benchmark_enable_random_interleaving=true --benchmark_repetitions=3
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/protocol.h"

namespace {

using namespace ozmo::gateway;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodySize = 256;  // A typical small JSON request.

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// Length of the whole message at `off`, or nothing while it is incomplete.
std::optional<size_t> frameLength(const std::string& b, size_t off) {
  if (b.size() < off + 4) return std::nullopt;
  const uint64_t body = be32(b, off);
  uint64_t pos = off + 23;
  auto str = [&] {
    if (b.size() < pos + 4) return false;
    pos += 4 + uint64_t{be32(b, pos)};
    return true;
  };
  if (!str() || !str()) return std::nullopt;
  pos += 4;
  if (!str()) return std::nullopt;
  pos += 4;
  if (!str()) return std::nullopt;
  pos += 4;
  if (!str() || !str()) return std::nullopt;
  pos += 4 + body;
  if (b.size() < pos) return std::nullopt;
  return static_cast<size_t>(pos - off);
}

// Answers every message with itself as a response (direction byte flipped), batching what one read
// brought in into one write. One thread per connection.
class EchoGateway {
 public:
  EchoGateway() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        workers_.emplace_back([fd] { serve(fd); });
      }
    });
  }
  ~EchoGateway() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
  }
  uint16_t port() const { return port_; }

 private:
  static void serve(int fd) {
    std::string in, out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      size_t off = 0;
      out.clear();
      while (auto len = frameLength(in, off)) {
        const size_t start = out.size();
        out.append(in, off, *len);
        out[start + 13] = static_cast<char>(kDirectionResponse);
        off += *len;
      }
      in.erase(0, off);
      for (size_t sent = 0; sent < out.size();) {
        const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<size_t>(w);
      }
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

EchoGateway& Server() {
  static auto* server = new EchoGateway();  // Lives for the whole run.
  return *server;
}

ZgwClient& Client() {
  static ZgwClient* client = [] {
    ZgwClientOptions options;
    options.heartbeat = false;  // No unrelated traffic in the measurement.
    auto* c = new ZgwClient(options);
    ZgwConfig config;
    config.ClientVpcId = "vpc-bench";
    config.ClientIp = "10.0.0.1";
    config.ClientProcessFlag = "OZMO_AGENT";
    config.GatewayIp = "127.0.0.1";
    config.GatewayPort = Server().port();
    if (!c->Init(config)) std::abort();
    return c;
  }();
  return *client;
}

double processCpuUs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// The process's CPU time over the run, measured by the first thread, per call of all threads.
class CpuPerCall {
 public:
  explicit CpuPerCall(const benchmark::State& state)
      : first_(state.thread_index() == 0), start_(first_ ? processCpuUs() : 0) {}
  void Report(benchmark::State& state) const {
    if (first_)
      state.counters["cpu_us"] =
          benchmark::Counter(processCpuUs() - start_, benchmark::Counter::kAvgIterations);
  }

 private:
  const bool first_;
  const double start_;
};

void reportLatency(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

void BM_GatewayCall(benchmark::State& state) {
  ZgwClient& client = Client();
  const RpcMetadata meta{"agentServer", "bench", kVersionPlain};
  const std::string body(kBodySize, 'b');
  std::vector<double> us;
  us.reserve(1 << 16);
  const CpuPerCall cpu(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = client.Call("bench-req", meta, body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r || r->size() != kBodySize) {
      state.SkipWithError(r ? "short reply" : r.error().text().c_str());
      break;
    }
  }
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
  reportLatency(state, us);
}

std::string floorRequest() {
  ZgwMessage m;
  m.SetReqId(1);
  m.SetMessageType(kMessageTypeCall);
  m.SetMessageDirection(kDirectionRequest);
  m.SetClientIp(IpToNumber("10.0.0.1"));
  m.SetClientVpcId("vpc-bench");
  m.SetClientProcessFlag("OZMO_AGENT");
  m.SetServerName("agentServer");
  m.SetHandlerName("bench");
  m.SetOuterReqId("bench-req");
  m.SetTimeoutMs(3000);
  m.SetBody(std::string(kBodySize, 'b'));
  return m.Encode().bytes;
}

int dialServer() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Server().port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool recvAll(int fd, std::string& into) {
  for (size_t got = 0; got < into.size();) {
    const ssize_t n = ::recv(fd, into.data() + got, into.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The floor of the client's own path: as many threads as callers share as many plain blocking sockets as
// the pool holds. A thread sends its request under the socket's send lock and reads one reply under its
// receive lock; replies are all the same size, so any reply will do and there is nothing to match. What
// remains is the kernel's share of a call (the send, the blocking receive and its wake-up) and the
// hand-over between threads at the socket, so up to a socket's share of the threads have a call in flight.
struct SharedSocket {
  int fd = -1;
  std::mutex send_mu;
  std::mutex recv_mu;
};

SharedSocket* sharedSockets() {
  static SharedSocket* sockets = [] {
    auto* s = new SharedSocket[kPoolSize];  // Lives for the whole run.
    for (uint32_t i = 0; i < kPoolSize; ++i) s[i].fd = dialServer();
    return s;
  }();
  return sockets;
}

void BM_RawSocketFloor(benchmark::State& state) {
  const std::string request = floorRequest();
  SharedSocket& socket = sharedSockets()[static_cast<uint32_t>(state.thread_index()) % kPoolSize];
  std::string reply(request.size(), '\0');
  std::vector<double> us;
  us.reserve(1 << 16);
  const CpuPerCall cpu(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    bool ok = false;
    {
      std::lock_guard lock(socket.send_mu);
      ok = sendAll(socket.fd, request);
    }
    if (ok) {
      std::lock_guard lock(socket.recv_mu);
      ok = recvAll(socket.fd, reply);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("send or receive failed");
      break;
    }
  }
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
  reportLatency(state, us);
}

// For scale: the same round trip with a socket of its own per thread, no sharing at all.
void BM_PlainSocketPerThread(benchmark::State& state) {
  const std::string request = floorRequest();
  const int fd = dialServer();
  std::string reply(request.size(), '\0');
  std::vector<double> us;
  us.reserve(1 << 16);
  const CpuPerCall cpu(state);
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = sendAll(fd, request) && recvAll(fd, reply);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("send or receive failed");
      break;
    }
  }
  ::close(fd);
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
  reportLatency(state, us);
}

// The figure that matters is BM_GatewayCall over BM_RawSocketFloor at 16 threads, from the same run.
BENCHMARK(BM_RawSocketFloor)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GatewayCall)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainSocketPerThread)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
