// Log shipping costs. ShipBacklog: a 100 MB data file of sar-like lines shipped in one check pass through
// the real transport to ozmo-devserver (its own process) on loopback; counters: MB_per_s of input (wall),
// cpu_s_per_100MB of this process and server_cpu_s_per_100MB of the server's. Gzip6: the same bytes through
// gzip level 6 on one core (zlib level 6, as `gzip -6`), the yardstick. CompressBatches: the agent's own
// compression of them in batch-sized streams on one core, the floor of the shipping. CheckUnchanged: one
// check pass over 50 registered files none of which changed (opens must be 0). RegisterAgain: Register of
// a file already registered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "gateway/gateway.h"
#include "logstash/logstash.h"
#include "logstash/reader.h"
#include "logstash/watcher.h"
#include "meta/meta.h"
#include "tools/file.h"
#include "tools/log.h"
#include "transport/transport.h"

// Measures log shipping from end to end and in parts, over one generated text that is built once
// and shared by the shipping and compression benchmarks. For the full path, a server process is
// started, a client and transport are connected to it, the text is written to a file and a check
// pass is called directly to ship it. The two compression benchmarks work on the text in memory,
// without files or a network. The last two replace the transport with a stub, so that they time
// only the bookkeeping of registered files.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ozmo;

constexpr size_t kBacklogBytes = size_t{100} << 20;

// Covers all threads of this process, so work that a check pass hands to other threads is counted
// too. The server is a separate process and is not included.
double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

fs::path tempDir(const std::string& what) {
  std::string templ = (fs::temp_directory_path() / ("ozmo-bench-" + what + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside the string itself, so the string holds the real name only
  // after the call. The caller has to remove the directory.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// Lines shaped like the system-activity lines: a time, then sections of numbers.
const std::string& backlog() {
  static const std::string text = [] {
    // A fixed seed keeps the text the same from run to run, so timings are compared over equal
    // input.
    std::mt19937 rng(7);
    std::string out;
    // The size is tested only before a line is added, so the last line can run past the goal. The
    // spare 1024 bytes hold that overshoot without reallocating the whole buffer.
    out.reserve(kBacklogBytes + 1024);
    int64_t t = 1703240000;
    while (out.size() < kBacklogBytes) {
      out += std::to_string(t += 10) + "|cpu:";
      for (int c = 0; c < 8; ++c) out += fmt::format("{}.{:02},", rng() % 100, rng() % 100);
      out += "|mem:" + std::to_string(16000000 + rng() % 100000) + "," + std::to_string(rng() % 8000000);
      out += "|load:" + fmt::format("{}.{:02},{}.{:02},{}.{:02}", rng() % 4, rng() % 100, rng() % 4,
                                    rng() % 100, rng() % 4, rng() % 100);
      for (const char* dev : {"eth0", "eth1", "lo"}) {
        out += fmt::format("|net@{}:{},{},{},{}", dev, rng() % 100000000, rng() % 100000000, rng() % 10000,
                           rng() % 10000);
      }
      for (const char* part : {"/", "/boot", "/data"}) {
        out += fmt::format("|partition@{}:{},{},{}.{:02}", part, rng() % 1000000000, rng() % 1000000000,
                           rng() % 100, rng() % 100);
      }
      out += "|\n";
    }
    return out;
  }();
  return text;
}

// ozmo-devserver in a process of its own, on free loopback ports.
class DevServer {
 public:
  // Port 0 lets the system choose free ports, so the real gateway port has to be read back from
  // the devserver.json that appears in the output directory. The constructor returns only once the
  // port is known, and aborts if it is not found.
  DevServer() : out_(tempDir("devserver")) {
    std::string bin = OZMO_DEVSERVER;
    std::vector<std::string> args = {bin, "--port", "0",           "--control-port",
                                     "0", "--out",  out_.string(), "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // 500 tries with 10 ms between them give the server about five seconds to come up.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(out_ / "devserver.json");
      std::stringstream s;
      s << in.rdbuf();
      // With exceptions turned off, a file that is absent or half written gives a discarded value
      // instead of a throw. That is not an object, so the loop simply tries again.
      auto doc = nlohmann::json::parse(s.str(), nullptr, false);
      if (doc.is_object() && doc.contains("gateway")) {
        std::string gw = doc["gateway"];
        port_ = static_cast<uint16_t>(std::stoi(gw.substr(gw.rfind(':') + 1)));
      }
    }
    if (port_ == 0) std::abort();
  }
  // Waiting for the process to end before removing the directory keeps it from writing there
  // during the removal, and leaves no zombie behind.
  ~DevServer() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    fs::remove_all(out_);
  }
  uint16_t port() const { return port_; }
  // User and system CPU time of the server process so far.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cutting after the last ')' and the space behind it makes the first field read number 3,
    // which is why the count below starts there.
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // The name may hold spaces.
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);  // utime, stime.
    }
    // The kernel reports these times in clock ticks: at 100 ticks per second, 250 ticks are 2.5
    // seconds. Differences smaller than a tick do not show.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // The shipped lines are appended to a file per handler; start each run with none.
  void clearLines() { fs::remove(out_ / "sarLog.lines"); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The transport is given pointers to the client and to info, and the invoker is built on the
// transport. Members are destroyed in reverse order, so each goes before what it was built on;
// keep the declaration order, and do not copy or move the object.
struct Shipper {
  explicit Shipper(uint16_t port) {
    info.VpcId = "vpc-bench";
    info.Ip = "127.0.0.1";
    info.Pid = meta::getPid();
    info.HostName = info.InstanceId = "bench";
    info.Version = std::string(meta::kVersion);
    gateway::ZgwClientOptions options;
    options.heartbeat = false;
    client = std::make_unique<gateway::ZgwClient>(options);
    config::TransportConfig tc;
    tc.Endpoint = "127.0.0.1:" + std::to_string(port);
    tc.Secure = false;
    auto t = transport::Transport::New(
        tc, transport::TransportOptions{client.get(), &info, nullptr, std::chrono::milliseconds(10)});
    if (!t || !(*t)->Start()) std::abort();
    transport = std::move(*t);
    invoker = std::make_unique<logstash::TransportInvoker>(*transport);
  }
  meta::Meta info;
  std::unique_ptr<gateway::ZgwClient> client;
  std::unique_ptr<transport::Transport> transport;
  std::unique_ptr<logstash::TransportInvoker> invoker;
};

// Each round registers the file afresh and times one check pass over it. Wall and CPU time are
// summed by hand around that call alone, because the counters need both processes' CPU time, which
// the library does not collect.
void BM_ShipBacklog(benchmark::State& state) {
  tools::log::SetLevel(tools::log::Level::kWarning);
  DevServer server;
  Shipper shipper(server.port());
  fs::path dir = tempDir("ship");
  const std::string path = (dir / "default-sar").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << backlog();
  }
  logstash::Options options;
  options.info = &shipper.info;
  options.index_path = (dir / ".log_index").string();
  logstash::Logstash shipping(logstash::DefaultConfig(), *shipper.invoker, options);
  double cpu = 0, wall = 0, server_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server.clearLines();
    // Drops the registration left by the previous round. Without this the file would already count
    // as shipped, and the pass would have nothing to send.
    shipping.Remove("ozmo", "sarLog", path);
    auto m = shipping.Register(0, path, "ozmo", "sarLog", shipper.info.Cid());
    if (!m || !*m) std::abort();
    state.ResumeTiming();
    double c0 = cpuSeconds(), s0 = server.cpuSeconds();
    auto w0 = std::chrono::steady_clock::now();
    shipping.watcherManager().check();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += cpuSeconds() - c0;
    server_cpu += server.cpuSeconds() - s0;
    // Proves that the single pass reached the end of the file; a partial pass would make the
    // figures look better than they are.
    if ((*m)->watcher().lastOffset() != static_cast<int64_t>(backlog().size())) std::abort();
  }
  const double mb = static_cast<double>(backlog().size()) / 1e6 * static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = mb / wall;
  // For example, 3 CPU seconds over three rounds, about 314.6 MB, give roughly 0.95 per 100 MB.
  state.counters["cpu_s_per_100MB"] = cpu / mb * 100;
  state.counters["server_cpu_s_per_100MB"] = server_cpu / mb * 100;
  state.SetBytesProcessed(static_cast<int64_t>(backlog().size()) * state.iterations());
  fs::remove_all(dir);
}
// Real time is used because part of the work happens in the server process, which this process's
// CPU clock cannot see.
BENCHMARK(BM_ShipBacklog)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What `gzip -6` does to the same bytes: one zlib stream at level 6 with the gzip wrapper.
size_t gzip6(const std::string& data, std::string& out) {
  z_stream z{};
  // 15 selects the largest window, 32 KiB, and adding 16 asks zlib for a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // The bound is large enough for the whole result, so one deflate call with Z_FINISH must reach
  // the end of the stream. The buffer keeps this size; the compressed length is the return value.
  out.resize(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // zlib counts input in an unsigned int, so a single call like this suits only data below 4 GiB.
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

void BM_Gzip6(benchmark::State& state) {
  const std::string& data = backlog();
  std::string out;
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    benchmark::DoNotOptimize(gzip6(data, out));
    cpu += cpuSeconds() - c0;
  }
  const double mb = static_cast<double>(data.size()) / 1e6 * static_cast<double>(state.iterations());
  state.counters["cpu_s_per_100MB"] = cpu / mb * 100;
  // Divides by CPU time, whereas BM_ShipBacklog divides by wall time, so the two rates differ in
  // meaning.
  state.counters["MB_per_s"] = mb / cpu;
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}
BENCHMARK(BM_Gzip6)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The agent's compression alone on one core: the same bytes in batch-sized pieces, each its own gzip
// stream, as the reports carry them.
void BM_CompressBatches(benchmark::State& state) {
  const std::string& data = backlog();
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    for (size_t at = 0; at < data.size(); at += logstash::kBatchBytes) {
      // substr shortens the last piece to what remains, and the view avoids copying the input, so
      // a copy does not add to the measured time.
      auto z = tools::CompressByGzip(std::string_view(data).substr(at, logstash::kBatchBytes));
      if (!z) std::abort();
      benchmark::DoNotOptimize(z->data());
    }
    cpu += cpuSeconds() - c0;
  }
  const double mb = static_cast<double>(data.size()) / 1e6 * static_cast<double>(state.iterations());
  state.counters["cpu_s_per_100MB"] = cpu / mb * 100;
  state.counters["MB_per_s"] = mb / cpu;
}
BENCHMARK(BM_CompressBatches)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Answers every report; the pass over unchanged files must not reach it anyway.
class NullInvoker final : public transport::RequestInvoker {
 public:
  tools::Result<transport::Response> Invoke(const transport::Uri&, transport::Request&) override {
    transport::Response r;
    r.Code = 200;
    r.Success = true;
    return r;
  }
};

void BM_CheckUnchanged(benchmark::State& state) {
  tools::log::SetLevel(tools::log::Level::kWarning);
  fs::path dir = tempDir("check");
  meta::Meta info;
  info.SetCid("cid-bench");
  NullInvoker invoker;
  logstash::Options options;
  options.info = &info;
  options.index_path = (dir / ".log_index").string();
  logstash::Logstash shipping(logstash::DefaultConfig(), invoker, options);
  for (int i = 0; i < 50; ++i) {
    const std::string path = (dir / ("data-" + std::to_string(i))).string();
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before it is registered.
    std::ofstream(path) << "a line\n";
    if (!shipping.Register(0, path, "ozmo", "sarLog", "cid-bench")) std::abort();
  }
  shipping.watcherManager().check();  // The first read of each.
  // The open count is cumulative, so the baseline is taken after the first read. The counter
  // reports the sum over all iterations, not an average, so even one reopened file shows.
  const uint64_t opens = logstash::internal::ReaderOpenCount();
  for (auto _ : state) shipping.watcherManager().check();
  state.counters["opens"] = static_cast<double>(logstash::internal::ReaderOpenCount() - opens);
  fs::remove_all(dir);
}
BENCHMARK(BM_CheckUnchanged)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_RegisterAgain(benchmark::State& state) {
  fs::path dir = tempDir("register");
  meta::Meta info;
  NullInvoker invoker;
  logstash::Options options;
  options.info = &info;
  options.index_path = (dir / ".log_index").string();
  logstash::Logstash shipping(logstash::DefaultConfig(), invoker, options);
  const std::string path = (dir / "default-sar").string();
  std::ofstream(path) << "x\n";
  // The first registration stays outside the loop, so that every timed call repeats it with the
  // same arguments and finds the file already known.
  if (!shipping.Register(0, path, "ozmo", "sarLog", "cid")) std::abort();
  auto* registrar = shipping.registrar();
  for (auto _ : state) benchmark::DoNotOptimize(registrar->Register(0, path, "ozmo", "sarLog", "cid"));
  fs::remove_all(dir);
}
BENCHMARK(BM_RegisterAgain);

}  // namespace

BENCHMARK_MAIN();
