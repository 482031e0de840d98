#include "tools/stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

namespace ozmo::tools {
namespace {

constexpr int kMaxFrames = 64;

// A thread asked for its stack writes it here from the signal handler; only one request is in flight.
struct Capture {
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  int depth = 0;
  sem_t done;
};

Capture g_capture;
std::mutex g_dump_mu;  // One dump at a time: g_capture is shared.
int g_signal = 0;      // Set once under g_dump_mu.

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void onDumpSignal(int, siginfo_t*, void*) {
  int saved = errno;
  if (g_capture.target.load() == currentTid()) {
    g_capture.depth = ::backtrace(g_capture.frames, kMaxFrames);
    g_capture.target.store(0);
    ::sem_post(&g_capture.done);
  }
  errno = saved;
}

void installHandler() {
  if (g_signal != 0) return;
  // backtrace() loads the unwinder on first use; do that here, never inside the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  ::sem_init(&g_capture.done, 0, 0);
  struct sigaction sa {};
  sa.sa_sigaction = onDumpSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  int sig = SIGRTMIN + 7;
  if (::sigaction(sig, &sa, nullptr) == 0) g_signal = sig;
}

std::string threadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

void appendFrames(std::string& out, void* const* frames, int depth, int skip) {
  for (int i = skip; i < depth; ++i) {
    Dl_info info{};
    auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      out += fmt::format("  #{:<2} {}+0x{:x}\n", i - skip, status == 0 ? demangled : info.dli_sname,
                         addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
      std::free(demangled);
    } else if (info.dli_fname != nullptr) {
      std::string_view file(info.dli_fname);
      file = file.substr(file.rfind('/') + 1);
      out += fmt::format("  #{:<2} {}(+0x{:x})\n", i - skip, file,
                         addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
    } else {
      out += fmt::format("  #{:<2} 0x{:x}\n", i - skip, addr);
    }
  }
}

// Asks thread `tid` for its frames; false when it did not answer in time (it may block the signal).
bool captureThread(pid_t tid) {
  while (::sem_trywait(&g_capture.done) == 0) {
  }
  g_capture.depth = 0;
  g_capture.target.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, g_signal) != 0) {
    g_capture.target.store(0);
    return false;
  }
  struct timespec deadline {};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 300 * 1000 * 1000;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (::sem_timedwait(&g_capture.done, &deadline) != 0) {
    if (errno != EINTR) {
      // A handler that wakes late sees another target and leaves the buffer alone.
      g_capture.target.store(0);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DumpCurrentStack() {
  void* frames[kMaxFrames];
  int depth = ::backtrace(frames, kMaxFrames);
  std::string out;
  appendFrames(out, frames, depth, 1);
  return out;
}

std::string DumpAllStacks(size_t limit) {
  std::string out;
  const pid_t self = currentTid();
  out += fmt::format("thread {} \"{}\" (current):\n", self, threadName(self));
  out += DumpCurrentStack();

  std::lock_guard lock(g_dump_mu);
  installHandler();
  for (pid_t tid : listThreads()) {
    if (tid == self) continue;
    if (out.size() >= limit) break;
    out += fmt::format("\nthread {} \"{}\":\n", tid, threadName(tid));
    if (g_signal != 0 && captureThread(tid)) {
      // Frame 0 is the signal handler itself.
      appendFrames(out, g_capture.frames, g_capture.depth, 1);
    } else {
      out += "  (stack not available)\n";
    }
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace ozmo::tools
