#include "tools/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

extern char** environ;

#include "tools/fd.h"

namespace ozmo::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Output that background children of the program keep writing after it ended is collected this long.
constexpr auto kDrainGrace = std::chrono::milliseconds(200);
// Without a pidfd or an eventfd the loop wakes this often to look at the child and the stop token.
constexpr auto kPollSlice = std::chrono::milliseconds(20);
// Limits beyond this are treated as none, which keeps the deadline arithmetic from overflowing.
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365 * 100);

// Writes to the eventfd that the poll loop watches, so a stop request wakes it at once.
struct Waker {
  int fd;
  void operator()() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
  }
};

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

Error spawnError(const std::string& name, int err) {
  if (err == ENOENT && name.find('/') == std::string::npos) {
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  }
  return ErrnoError(fmt::format("fork/exec {}", name), err);
}

Result<void> exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Failf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Failf("signal: {}", signalName(WTERMSIG(status)));
  return Failf("unexpected wait status {}", status);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// True once the child has ended; it is not reaped, so its pid and process group stay reserved and a kill of
// the group cannot reach a stranger.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // ECHILD: someone else reaped it; nothing left to wait for.
  }
  return info.si_pid != 0;
}

enum class ReadState { kData, kEmpty, kEnd };

// Appends one read's worth from the non-blocking pipe; kEnd at end of file or on a read error.
ReadState readOnce(int fd, std::string* out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      size_t room = kMaxCommandOutput - std::min(out->size(), kMaxCommandOutput);
      out->append(buf, std::min(static_cast<size_t>(n), room));
      return ReadState::kData;
    }
    if (n == 0) return ReadState::kEnd;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::kEmpty : ReadState::kEnd;
  }
}

int pollTimeout(std::optional<Clock::time_point> wake_at) {
  if (!wake_at) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A started child: its pid and the reading end of the pipe on its standard output and error.
struct Child {
  pid_t pid = -1;
  UniqueFd output;  // Non-blocking; reset once the pipe has reached its end.
};

// Starts `argv` in a process group of its own, with /dev/null as input and one pipe as output and error.
Result<Child> spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Child child;
  child.output.reset(fds[0]);
  UniqueFd write_end(fds[1]);
  // dup2 onto itself would keep close-on-exec, so the write end must not already be 0, 1 or 2.
  if (write_end.get() < 3) {
    write_end.reset(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3));
    if (!write_end) return Fail(ErrnoError("pipe", errno));
  }
  // Only the reading side is non-blocking; the child's end stays an ordinary blocking pipe.
  ::fcntl(child.output.get(), F_SETFL, ::fcntl(child.output.get(), F_GETFL) | O_NONBLOCK);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Descriptors the agent inherited without close-on-exec stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  // The agent blocks or ignores some signals (SIGPIPE, the shutdown signals); the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int err = ::posix_spawnp(&child.pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (err != 0) return Fail(spawnError(argv[0], err));
  return child;  // The write end closes here: our copy would keep the pipe from reaching end of file.
}

// How the pump ended: whether the child's group must be killed, and a failure of the pump itself.
struct PumpEnd {
  bool kill_group = false;
  std::optional<Error> error;
};

// Collects the child's output until it has ended and its pipe is closed (or the drain grace has passed
// since it ended), or until the deadline or a stop request, which leave it to be killed.
class Pump {
 public:
  Pump(Child& child, std::optional<Clock::time_point> deadline, std::stop_token stop, std::string* out)
      : child_(child), deadline_(deadline), stop_(std::move(stop)), out_(out), pidfd_(pidfdOpen(child.pid)) {
    if (stop_.stop_possible()) {
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake_) on_stop_.emplace(stop_, Waker{wake_.get()});
    }
    need_slices_ = !pidfd_ || (stop_.stop_possible() && !wake_);
  }

  PumpEnd Run() {
    for (;;) {
      if (!exited_ && !pidfd_) exited_ = hasExited(child_.pid);
      if (exited_ && !child_.output) return {};
      auto now = Clock::now();
      if (!exited_ && ((deadline_ && now >= *deadline_) || stop_.stop_requested()))
        return {.kill_group = true};
      if (exited_) {
        if (!drain_until_) drain_until_ = now + kDrainGrace;
        if (now >= *drain_until_) return {};
      }
      if (auto err = pollOnce(now); err) return {.kill_group = !exited_, .error = std::move(err)};
    }
  }

 private:
  // One poll of the pipe, the child's pidfd and the stop eventfd, and what it found; a poll failure.
  std::optional<Error> pollOnce(Clock::time_point now) {
    std::optional<Clock::time_point> wake_at = exited_ ? drain_until_ : deadline_;
    if (need_slices_ && !exited_) wake_at = earliest(wake_at, now + kPollSlice);

    pollfd pfds[3];
    nfds_t n = 0;
    int pipe_idx = -1, pid_idx = -1;
    if (child_.output) {
      pipe_idx = static_cast<int>(n);
      pfds[n++] = {child_.output.get(), POLLIN, 0};
    }
    if (!exited_ && pidfd_) {
      pid_idx = static_cast<int>(n);
      pfds[n++] = {pidfd_.get(), POLLIN, 0};
    }
    if (wake_) pfds[n++] = {wake_.get(), POLLIN, 0};

    if (::poll(pfds, n, pollTimeout(wake_at)) < 0) {
      if (errno == EINTR) return std::nullopt;
      return ErrnoError("poll", errno);
    }
    if (pipe_idx >= 0 && pfds[pipe_idx].revents != 0) {
      if (readOnce(child_.output.get(), out_) == ReadState::kEnd) child_.output.reset();
    }
    if (pid_idx >= 0 && pfds[pid_idx].revents != 0) exited_ = hasExited(child_.pid);
    return std::nullopt;
  }

  Child& child_;
  const std::optional<Clock::time_point> deadline_;
  const std::stop_token stop_;
  std::string* const out_;
  const UniqueFd pidfd_;  // Invalid without pidfd support: the loop then looks in slices.
  UniqueFd wake_;         // Written when a stop is requested.
  std::optional<std::stop_callback<Waker>> on_stop_;
  bool need_slices_ = false;
  bool exited_ = false;
  std::optional<Clock::time_point> drain_until_;  // Set once the child has ended.
};

// Kills the child's group when asked, keeps what output is already buffered, and waits for the child; its
// exit status as the result.
Result<void> reap(Child& child, bool kill_group, std::string* out) {
  if (kill_group) ::kill(-child.pid, SIGKILL);
  if (child.output) {
    // A bounded number of reads, since writers may still be alive.
    for (int i = 0; i < 16; ++i) {
      if (readOnce(child.output.get(), out) != ReadState::kData) break;
    }
    child.output.reset();
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return Fail(ErrnoError("wait", errno));
  return exitStatus(status);
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         std::stop_token stop) {
  CommandResult result;
  if (argv.empty() || argv[0].empty()) {
    result.status = Fail("exec: no command");
    return result;
  }
  auto child = spawn(argv);
  if (!child) {
    result.status = Fail(child.error());
    return result;
  }

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout <= std::chrono::milliseconds::zero()) {
    deadline = start;
  } else if (timeout < kLongestTimeout) {
    deadline = start + timeout;
  }
  PumpEnd end = Pump(*child, deadline, std::move(stop), &result.output).Run();
  auto reaped = reap(*child, end.kill_group, &result.output);
  // A failed pump is the run's error even when the child was reaped cleanly.
  result.status = end.error ? Fail(*end.error) : reaped;
  return result;
}

}  // namespace ozmo::tools
