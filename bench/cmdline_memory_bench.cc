// Resident memory of the process and connection collectors while a thousand daemons of another user hold
// 1 MB command lines, against the same collectors without them, and again once the daemons are gone (and
// the minute of the command-line cache has passed). bench/cmdline_memory.sh builds and runs it as root.
//
// Usage: ozmo_bench_cmdline_memory [daemons] [command-line bytes]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collector/common/writer.h"
#include "collector/network/network.h"
#include "collector/process/process.h"
#include "collector/process/walkerimpl.h"

namespace {

using namespace ozmo::collector;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr size_t kArgBytes = 128 * 1024 - 1;  // The kernel's bound on one argument.

// "VmRSS:" (resident now) or "VmHWM:" (the high-water mark) of this process, in kB.
long statusKB(const std::string& key = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}
long residentKB() { return statusKB(); }

// The collectors as start-up wires them, ticked by hand; the caches' clock moves only when told.
struct Agent {
  Agent() : dir(makeDir()), source(walkerOptions()), caching(&source) {
    process::CollectorOptions po;
    po.output_dir = dir;
    po.period = std::chrono::hours(24);
    proc = std::make_unique<process::Collector>(&caching, nullptr, po);
    network::CollectorOptions no;
    no.output_dir = dir;
    no.period = std::chrono::hours(24);
    net = std::make_unique<network::Collector>(&caching, nullptr, no);
    if (auto r = proc->Start(); !r) {
      std::fprintf(stderr, "process collector: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    (void)net->Start();
  }
  ~Agent() {
    (void)net->Stop();
    (void)proc->Stop();
    std::filesystem::remove_all(dir);
  }
  // One 10-second cycle of both collectors; the data files are emptied so the disk does not fill.
  long cycle() {
    offset += std::chrono::seconds(10);
    (void)caching.Tick();
    proc->Report();
    net->Report();
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::resize_file(e.path(), 0);
    return residentKB();
  }
  static std::string makeDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "ozmo-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }
  process::WalkerOptions walkerOptions() {
    process::WalkerOptions o;
    o.clock = [this] { return start + offset; };
    return o;
  }

  const Clock::time_point start = Clock::now();
  Clock::duration offset = Clock::duration::zero();  // Read by the walk, on this thread.
  std::string dir;
  process::ProcWalker source;
  process::CachingWalker caching;
  std::unique_ptr<process::Collector> proc;
  std::unique_ptr<network::Collector> net;
};

// A daemon of user nobody (its own session, no terminal) whose command line is about `bytes` long: sleep
// sums its arguments, and the long ones are zeros.
pid_t startDaemon(size_t bytes) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  int devnull = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
  std::vector<std::string> args{"sleep", "100000"};
  for (size_t n = 0; n < bytes; n += kArgBytes + 1) args.emplace_back(std::min(kArgBytes, bytes - n), '0');
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/bin/sleep", argv.data());
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const int daemons = argc > 1 ? std::atoi(argv[1]) : 1000;
  const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1 << 20;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root: the daemons belong to another user\n");
    return 1;
  }
  Agent agent;
  long without = 0;
  for (int i = 0; i < 6; ++i) without = agent.cycle();

  const long hwm_without = statusKB("VmHWM:");
  std::vector<pid_t> pids;
  for (int i = 0; i < daemons; ++i) pids.push_back(startDaemon(bytes));
  ::sleep(2);  // Let every child reach its exec.
  long with = 0, peak = 0;
  for (int i = 0; i < 6; ++i) {
    with = agent.cycle();
    peak = std::max(peak, with);
  }

  const long hwm_with = statusKB("VmHWM:");
  size_t walked = 0, long_lines = 0;
  (void)agent.caching.Walk([&](const process::Process& p, const process::Process&) {
    ++walked;
    if (p.Cmdline.size() > process::kCmdlineLimit / 2) ++long_lines;
  });

  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  agent.offset += std::chrono::seconds(61);  // The cached command lines expire.
  long gone = 0;
  for (int i = 0; i < 6; ++i) gone = agent.cycle();

  std::printf("daemons %d, command line %zu bytes; %zu processes walked, %zu with a long command line\n",
              daemons, bytes, walked, long_lines);
  std::printf("resident without them   %8ld kB\n", without);
  std::printf("resident with them      %8ld kB (%+ld kB), peak %ld kB (%+ld kB)\n", with, with - without,
              peak, peak - without);
  std::printf("high-water mark          %8ld kB before them, %ld kB with them (inside a cycle)\n",
              hwm_without, hwm_with);
  std::printf("resident once gone      %8ld kB (%+ld kB)\n", gone, gone - without);
  return 0;
}
