// Kept descriptor listings against listing every descriptor every cycle, on the real /proc, while child
// processes open, close, duplicate, pass and replace sockets, exec, exit and have their process ids reused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/network/network.h"
#include "collector/process/expiring_cache.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace ozmo::collector::network {
namespace {

using namespace std::chrono_literals;

// What a child does on a command; each answers with one number (a descriptor, or -1).
enum Op : int {
  kConnect,         // A new loopback connection.
  kConnectCloexec,  // The same, closed by exec.
  kNull,            // Opens /dev/null.
  kClose,           // Closes a.
  kDup,             // Duplicates a onto the lowest free descriptor.
  kDupOnto,         // Duplicates a onto b, closing what b held.
  kSocketOnto,      // A new connection onto a, closing what a held.
  kNullOnto,        // /dev/null onto a, closing what a held.
  kReceive,         // Keeps the descriptor sent with the command (a child with a socket channel only).
  kUnshare,         // Moves to a network namespace of its own.
  kExec,            // Becomes sleep, keeping every descriptor but the close-on-exec ones.
  kExit,
};

struct Command {
  int op = 0;
  int a = -1;
  int b = -1;
};

int connectTo(uint16_t port, int flags) {
  int s = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return s;
}

// Sends `value` and, when not -1, descriptor `fd` along with it.
bool sendWith(int sock, const void* value, size_t n, int fd) {
  iovec iov{const_cast<void*>(value), n};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return ::sendmsg(sock, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// Receives one message into `value`; `*fd` gets a descriptor sent along, or -1. 0 at the end.
ssize_t receiveWith(int sock, void* value, size_t n, int* fd) {
  iovec iov{value, n};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
  *fd = -1;
  if (cmsghdr* c = CMSG_FIRSTHDR(&m); got > 0 && c != nullptr && c->cmsg_type == SCM_RIGHTS)
    std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
  return got;
}

// A child's commands come over a socket when descriptors are passed, otherwise over two pipes, so that a
// child can hold no socket at all. Both ends close on exec.
struct Channel {
  int in = -1;
  int out = -1;
  bool Send(const void* value, size_t n, int fd = -1) const {
    if (in == out) return sendWith(out, value, n, fd);
    return ::write(out, value, n) == static_cast<ssize_t>(n);
  }
  ssize_t Receive(void* value, size_t n, int* fd) const {
    *fd = -1;
    if (in == out) return receiveWith(in, value, n, fd);
    return ::read(in, value, n);
  }
};

// The child's side: system calls only, as after a fork of a process that may have threads.
[[noreturn]] void serve(Channel ctl, uint16_t port) {
  // Its descriptors are in place: until the parent hears this, a listing could still see those the clone
  // copied from it.
  int ready = 0;
  if (!ctl.Send(&ready, sizeof ready)) ::_exit(0);
  for (;;) {
    Command c;
    int passed = -1;
    if (ctl.Receive(&c, sizeof c, &passed) != sizeof c) ::_exit(0);
    int r = -1;
    switch (c.op) {
      case kConnect:
        r = connectTo(port, 0);
        break;
      case kConnectCloexec:
        r = connectTo(port, SOCK_CLOEXEC);
        break;
      case kNull:
        r = ::open("/dev/null", O_RDONLY);
        break;
      case kClose:
        r = ::close(c.a);
        break;
      case kDup:
        r = ::dup(c.a);
        break;
      case kDupOnto:
        r = ::dup2(c.a, c.b);
        break;
      case kSocketOnto: {
        int s = connectTo(port, 0);
        r = ::dup2(s, c.a);
        ::close(s);
        break;
      }
      case kNullOnto: {
        int n = ::open("/dev/null", O_RDONLY);
        r = ::dup2(n, c.a);
        ::close(n);
        break;
      }
      case kReceive:
        r = passed;
        break;
      case kUnshare:
        r = ::unshare(CLONE_NEWNET);
        break;
      case kExec:
        // The channel closes on exec: its end tells the parent the exec is done.
        ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(1);
      default:
        ::_exit(0);
    }
    if (!ctl.Send(&r, sizeof r)) ::_exit(0);
  }
}

uint64_t startTime(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  for (int i = 0; i < 20 && fields >> f; ++i) {
    if (i == 19) return std::stoull(f);  // Field 22 of the file.
  }
  return 0;
}

class Child {
 public:
  // A child of this process, with process id `pid` when given (or no child, see ok()); `passing`: it can
  // be sent descriptors.
  explicit Child(uint16_t port, bool passing = false, pid_t pid = 0) {
    int mine[2] = {-1, -1}, theirs[2] = {-1, -1};  // This end: read, write; the child's: read, write.
    if (passing) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
      mine[0] = mine[1] = sv[0];
      theirs[0] = theirs[1] = sv[1];
    } else {
      int down[2], up[2];
      if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
      mine[0] = up[0];
      mine[1] = down[1];
      theirs[0] = down[0];
      theirs[1] = up[1];
    }
    clone_args args{};
    args.exit_signal = SIGCHLD;
    if (pid != 0) {
      args.set_tid = reinterpret_cast<uintptr_t>(&pid);
      args.set_tid_size = 1;
    }
    long r = ::syscall(SYS_clone3, &args, sizeof args);
    if (r == 0) {
      // Only the standard descriptors and the channel, at 3 (and 4).
      int in = ::fcntl(theirs[0], F_DUPFD_CLOEXEC, 1000);
      int out = passing ? in : ::fcntl(theirs[1], F_DUPFD_CLOEXEC, 1000);
      ::close_range(3, 999, 0);
      ::dup3(in, 3, O_CLOEXEC);
      if (!passing) ::dup3(out, 4, O_CLOEXEC);
      ::close_range(passing ? 4 : 5, ~0U, 0);
      serve(Channel{3, passing ? 3 : 4}, port);
    }
    ::close(theirs[0]);
    if (!passing) ::close(theirs[1]);
    ctl_ = Channel{mine[0], mine[1]};
    pid_ = r > 0 ? static_cast<pid_t>(r) : 0;
    if (pid_ == 0) {
      closeChannel();
      return;
    }
    int ready = -1, back = -1;
    if (ctl_.Receive(&ready, sizeof ready, &back) != sizeof ready) End();
  }
  ~Child() { End(); }

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The child's answer; `fd`, when given, is sent along.
  int Do(Op op, int a = -1, int b = -1, int fd = -1) {
    Command c{op, a, b};
    if (!ctl_.Send(&c, sizeof c, fd)) return -2;
    int r = -2, back = -1;
    if (ctl_.Receive(&r, sizeof r, &back) != sizeof r) return -2;
    return r;
  }
  // Execs and returns once the exec is done.
  bool Exec() {
    Command c{kExec};
    if (!ctl_.Send(&c, sizeof c)) return false;
    int r, back;
    return ctl_.Receive(&r, sizeof r, &back) == 0;
  }
  // A copy of the child's descriptor `fd` in this process.
  int Take(int fd) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return -1;
    int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    ::close(pidfd);
    return copy;
  }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    closeChannel();
    pid_ = 0;
  }

 private:
  void closeChannel() {
    ::close(ctl_.in);
    if (ctl_.out != ctl_.in) ::close(ctl_.out);
  }
  Channel ctl_;
  pid_t pid_ = 0;
};

// The listed processes as a snapshot would give them: a process gone since keeps its last start time.
class PidsWalker : public process::Walker {
 public:
  std::vector<int64_t> pids;
  tools::Result<void> Walk(const process::WalkFn& fn) override {
    for (int64_t pid : pids) {
      process::Process p;
      p.PID = pid;
      if (uint64_t t = startTime(pid); t != 0) starts_[pid] = t;
      p.Starttime = starts_[pid];
      fn(p, process::Process{});
    }
    return {};
  }

 private:
  std::map<int64_t, uint64_t> starts_;
};

std::string lastBody(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  size_t hash = last.find("@#");
  return hash == std::string::npos ? "no line: " + last : last.substr(hash);
}

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// Ticks of the clock process start times are given in.
uint64_t bootTicks() {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(t.tv_sec) * hz + static_cast<uint64_t>(t.tv_nsec) * hz / 1000000000;
}

TEST(KeptListingsTest, AgreeWithListingEveryCycleThroughChurn) {
  if (!tools::fs::CountsDescriptors("/proc")) GTEST_SKIP() << "descriptor directories report no count here";
  // Sockets of tests running beside this one would have every listing read again when they appear.
  const bool alone = testsupport::PrivateNetwork();
  Listener lo;
  ASSERT_NE(lo.port, 0);
  testsupport::TempDir kept_dir, full_dir;
  auto now = std::chrono::steady_clock::time_point(1h);
  PidsWalker w;
  CollectorOptions o;
  o.period = 1h;
  o.clock = [&] { return now; };
  o.output_dir = kept_dir.path();
  Collector kept(&w, nullptr, o);
  o.output_dir = full_dir.path();
  o.descriptor_ttl = 0s;
  Collector full(&w, nullptr, o);
  ASSERT_TRUE(kept.Start());
  ASSERT_TRUE(full.Start());
  auto cycle = [&](const std::string& what) {
    kept.Report();
    full.Report();
    const std::string want = lastBody(full_dir.Join("default-network"));
    EXPECT_EQ(lastBody(kept_dir.Join("default-network")), want) << what;
    return want;
  };

  auto a = std::make_unique<Child>(lo.port);
  auto b = std::make_unique<Child>(lo.port);
  ASSERT_TRUE(a->ok() && b->ok());
  w.pids = {a->pid(), b->pid()};
  // The clock stands just before a's deadline, so that a listing of a made at it would fall due within the
  // same second: no listing is due before its deadline, whatever its phase.
  now =
      process::PhasedDeadline({a->pid(), startTime(a->pid())}, now, CollectorOptions{}.descriptor_ttl) - 1ns;
  const int a_null = a->Do(kNull);
  const int b_null = b->Do(kNull);
  ASSERT_GE(a_null, 0);
  ASSERT_GE(b_null, 0);
  cycle("first sight, no socket");
  cycle("nothing changed");
  ASSERT_EQ(b->Do(kSocketOnto, b_null), b_null);
  cycle("a new socket in place of a file, the count unchanged, where no process held one");

  const int a_sock = a->Do(kConnect);
  ASSERT_GE(a_sock, 0);
  EXPECT_NE(cycle("a socket opened").find(fmt::format("{}@$tcp@^", a->pid())), std::string::npos);
  cycle("nothing changed");
  const int a_second = a->Do(kConnect);
  cycle("a socket opened");
  const int a_dup = a->Do(kDup, a_sock);
  EXPECT_NE(cycle("a socket duplicated").find(fmt::format("{}@$tcp@^", a->pid())), std::string::npos);
  ASSERT_EQ(a->Do(kSocketOnto, a_null), a_null);
  cycle("a new socket in place of a file, the count unchanged, where a process held one");
  ASSERT_EQ(a->Do(kNullOnto, a_second), a_second);
  cycle("a socket closed by a file put in its place, the count unchanged");
  ASSERT_EQ(a->Do(kClose, a_dup), 0);
  cycle("a duplicate closed");
  const int a_third = a->Do(kConnect);
  cycle("another socket opened");
  ASSERT_EQ(a->Do(kDupOnto, a_sock, a_third), a_third);
  cycle("a socket closed by a duplicate of another put in its place, the count unchanged");

  // a's first socket passed to a process that can be sent descriptors: its count grows, a's stays.
  auto e = std::make_unique<Child>(lo.port, true);
  ASSERT_TRUE(e->ok());
  w.pids.push_back(e->pid());
  cycle("a new process");
  const int copy = a->Take(a_sock);
  ASSERT_GE(copy, 0);
  ASSERT_GE(e->Do(kReceive, -1, -1, copy), 0);
  ::close(copy);
  cycle("a socket passed to another process");

  auto c = std::make_unique<Child>(lo.port);
  ASSERT_TRUE(c->ok());
  w.pids.push_back(c->pid());
  ASSERT_GE(c->Do(kConnect), 0);
  ASSERT_GE(c->Do(kConnectCloexec), 0);
  cycle("a new process with sockets");
  ASSERT_TRUE(c->Exec());
  cycle("a process exec'd, closing one of its sockets");
  c->End();
  cycle("a process gone, still in the snapshot");

  auto f = std::make_unique<Child>(lo.port);
  ASSERT_TRUE(f->ok());
  w.pids.push_back(f->pid());
  ASSERT_GE(f->Do(kConnect), 0);
  cycle("a new process with a socket");
  if (f->Do(kUnshare) == 0) cycle("a process in another namespace, its descriptors as they were");

  // e exits and its process id goes to a new process with as many descriptors and no socket, while the
  // socket e held lives on in a: only the start time tells the two apart.
  const pid_t reused = e->pid();
  const uint64_t e_start = startTime(reused);
  for (int i = 0; i < 1000 && bootTicks() <= e_start + 1; ++i) std::this_thread::sleep_for(5ms);
  e->End();
  auto e2 = std::make_unique<Child>(lo.port, false, reused);
  if (e2->ok()) {
    cycle("a process id reused");
  } else {
    GTEST_LOG_(INFO) << "process ids cannot be chosen here: no reuse";
  }

  // A descriptor replaced by a duplicate of a socket listed already shows by the next re-listing.
  ASSERT_EQ(a->Do(kDupOnto, a_sock, a_second), a_second);
  kept.Report();
  full.Report();
  if (alone) {
    EXPECT_NE(lastBody(kept_dir.Join("default-network")), lastBody(full_dir.Join("default-network")))
        << "the listing is used again while its count stays";
  }
  now += 61s;
  cycle("every listing due");
  EXPECT_TRUE(kept.Stop());
  EXPECT_TRUE(full.Stop());
}

}  // namespace
}  // namespace ozmo::collector::network
