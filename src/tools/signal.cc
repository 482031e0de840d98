#include "tools/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "tools/fd.h"
#include "tools/log.h"
#include "tools/stack.h"

namespace ozmo::tools {
namespace {

constexpr size_t kDumpBufferSize = 1048576;
constexpr std::array<int, 3> kSignals = {SIGINT, SIGQUIT, SIGTERM};

// The write end of the pipe the handler reports to; -1 while nobody holds.
std::atomic<int> g_notify_fd{-1};

void onSignal(int signo) {
  int saved = errno;
  int fd = g_notify_fd.load();
  if (fd >= 0) {
    auto b = static_cast<unsigned char>(signo);
    // The pipe holds far more signals than anyone sends; a full pipe drops the extra one.
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

int nextSignal(int fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

void runHooks(const std::vector<ShutdownHook*>& hooks) {
  for (ShutdownHook* hook : hooks) {
    if (hook != nullptr) (void)hook->Shutdown();
  }
}

}  // namespace

void Hold(const std::vector<ShutdownHook*>& hooks, const std::function<void()>& ready) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::Error("cannot wait for signals: {}", ErrnoError("pipe", errno).text());
    return;
  }
  // Closed at return, after the handler has been turned away from the write end.
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
  g_notify_fd.store(write_end.get());

  std::array<struct sigaction, kSignals.size()> previous{};
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous[i]);
  if (ready) ready();

  for (;;) {
    int signo = nextSignal(read_end.get());
    if (signo < 0) {
      log::Error("cannot wait for signals: {}", ErrnoError("read", errno).text());
      break;
    }
    if (signo == SIGINT || signo == SIGTERM) {
      log::Warn("received SIGINT/SIGTERM, exit");
      runHooks(hooks);
      break;
    }
    if (signo == SIGQUIT) {
      runHooks(hooks);
      log::Warn("received SIGQUIT\n{}\n", DumpAllStacks(kDumpBufferSize));
    }
  }

  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  g_notify_fd.store(-1);
}

}  // namespace ozmo::tools
