#include "collector/network/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "collector/process/walker.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/log.h"

namespace ozmo::collector::network {
namespace {

using testsupport::Eventually;
using testsupport::readFile;
namespace log = ozmo::tools::log;
using namespace std::chrono_literals;

const std::string kTestdata = std::string(OZMO_SOURCE_DIR) + "/tests/collector/network/testdata";
// A row in the kernel's /proc/net/tcp layout. The address is a hex word as a little-endian machine
// prints it, so 0100007F reads backwards as 7F 00 00 01, or 127.0.0.1. Port 0277 is 631, state 0A
// is 10 (listening) and the inode is 19456.
constexpr char kLine812[] =
    "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 19456 1 "
    "0000000000000000 100 0 0 10 0";

// The fixture's descriptor files hold the link text; report "socket:[N]" as a socket of inode N. Listings
// come sorted so lines are stable, and table reads are counted.
class FixtureFS : public tools::fs::TreeFS {
 public:
  tools::Result<void> Stat(const std::string& path, struct stat* st) override {
    if (path.find("/fd/") == std::string::npos) return TreeFS::Stat(path, st);
    auto text = TreeFS::ReadFile(path);
    if (!text) return tools::Fail(text.error());
    *st = {};
    if (text->starts_with("socket:[")) {
      st->st_mode = S_IFSOCK | 0777;
      st->st_ino = std::stoull(text->substr(8));
    } else {
      st->st_mode = S_IFREG | 0644;
    }
    return {};
  }
  tools::Result<std::vector<std::string>> ReadDirNames(const std::string& path) override {
    auto names = TreeFS::ReadDirNames(path);
    if (names) std::sort(names->begin(), names->end());
    return names;
  }
  tools::Result<std::string> ReadFile(const std::string& path) override {
    if (path.find("/net/tcp") != std::string::npos) ++table_reads;
    return TreeFS::ReadFile(path);
  }
  int table_reads = 0;
};

// Hands out the given pids in order with nothing but PID set, and an empty record as the previous
// one.
class ListWalker : public process::Walker {
 public:
  explicit ListWalker(std::vector<int64_t> pids) : pids_(std::move(pids)) {}
  tools::Result<void> Walk(const process::WalkFn& fn) override {
    for (int64_t pid : pids_) {
      process::Process p;
      p.PID = pid;
      fn(p, process::Process{});
    }
    return {};
  }

 private:
  std::vector<int64_t> pids_;
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The line without its time stamp, which must lie between `since` (Unix seconds) and now.
std::string body(const std::string& line, int64_t since) {
  size_t hash = line.find("@#");
  if (hash == std::string::npos) return "no time stamp: " + line;
  // For "1700000000@#812" the number is what stands before "@#". A line that began with "@#" would
  // make stoll throw.
  const int64_t stamp = std::stoll(line.substr(0, hash));
  EXPECT_GE(stamp, since) << line;
  EXPECT_LE(stamp, unixNow()) << line;
  std::string rest = line.substr(hash);
  // One newline is dropped and no more, so if the text held a second line the caller's comparison
  // would fail.
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

// Members are initialised in declaration order and a collector is created after its fixture, so
// `since` is a lower bound for each time stamp.
struct Fixture {
  const int64_t since = unixNow();
  testsupport::TempDir dir;
  FixtureFS fs;
  CollectorOptions options(const std::string& root = kTestdata + "/proc") {
    CollectorOptions o;
    o.proc_root = root;
    o.output_dir = dir.path();
    // An hour is far longer than a test runs, so the lines come from explicit Report calls. Tests
    // of the timer shorten it.
    o.period = 1h;
    // The options point into this fixture, so it has to outlive the collector. Declaring it first
    // in a test ensures that.
    o.fs = &fs;
    return o;
  }
  std::string output() const { return readFile(dir.Join("default-network")); }
};

TEST(NetworkCollectorTest, WritesTheConnectionsOfProcess812) {
  Fixture f;
  ListWalker w({812});
  Collector c(&w, nullptr, f.options());
  EXPECT_TRUE(c.ipv6IsSupported());  // The fixture has self/net/tcp6.
  ASSERT_TRUE(c.Start());
  c.Report();
  // "@#" ends the time stamp, "@$" sets the pid apart from the protocol, "@^" opens the
  // connections, "@*" closes each of them and "@!" closes the process. The last number in a
  // connection is its state.
  EXPECT_EQ(body(f.output(), f.since), "@#812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!");
  EXPECT_TRUE(c.Stop());
}

TEST(NetworkCollectorTest, SkipsWhatCannotBeReadAndListsSharedSockets) {
  Fixture f;
  // 950, 960 and 970 come first and leave no record, so this also shows that a process without a
  // result does not end the walk.
  ListWalker w({950, 960, 970, 900, 812});
  std::ostringstream logs;
  log::SetSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(logs));
  // Lowered so that debug messages reach the stream as well.
  log::SetLevel(log::Level::kDebug);
  Collector c(&w, nullptr, f.options());
  ASSERT_TRUE(c.Start());
  // Capture covers the Report call alone, so `printed` holds nothing from the set-up or the
  // assertions.
  testing::internal::CaptureStdout();
  c.Report();
  const std::string printed = testing::internal::GetCapturedStdout();
  // The sink refers to `logs`, a local, so it is taken out before the stream is destroyed.
  log::SetSink(nullptr);
  log::SetLevel(log::Level::kInfo);
  // The 443 connection is expected twice: repeated sockets within one process are not merged.
  // Process 812 follows 900 because the walker names it later.
  EXPECT_EQ(body(f.output(), f.since),
            "@#900@$tcp@^::1|8080|::|0|10@*10.0.0.5|443|10.0.0.9|51000|1@*10.0.0.5|443|10.0.0.9|51000|1@*@!"
            "812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!");
  EXPECT_NE(logs.str().find("get connections [pid:950] error"), std::string::npos) << logs.str();
  EXPECT_NE(logs.str().find("can not get conn from /proc/pid/net/tcp|tcp6"), std::string::npos);
  EXPECT_NE(printed.find("960/fd"), std::string::npos) << printed;  // Printed, not logged.
}

TEST(NetworkCollectorTest, WithoutIPv6OnlyTcpIsRead) {
  Fixture f;
  ListWalker w({900, 812});
  CollectorOptions o = f.options();
  o.ipv6 = false;
  Collector c(&w, nullptr, o);
  ASSERT_TRUE(c.Start());
  c.Report();
  // Process 900 has no record now: its connections, the IPv4-mapped ones included, come from tcp6.
  EXPECT_EQ(body(f.output(), f.since), "@#812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!");
  // One tcp read for each of the two processes, and none of tcp6.
  EXPECT_EQ(f.fs.table_reads, 2);
}

TEST(NetworkCollectorTest, OneTableReadPerNamespaceAndCycle) {
  Fixture f;
  // Processes 100 and 200 see the same table files (hard links), as processes of one namespace do.
  testsupport::TempDir root;
  for (const char* d : {"100/net", "100/fd", "200/net", "200/fd"})
    std::filesystem::create_directories(root.Join(d));
  root.Write("100/net/tcp", std::string(kLine812) + "\n");
  root.Write("100/net/tcp6", "");
  // Copies with equal text would have inodes of their own and count as two namespaces; a link
  // shares the inode.
  std::filesystem::create_hard_link(root.Join("100/net/tcp"), root.Join("200/net/tcp"));
  std::filesystem::create_hard_link(root.Join("100/net/tcp6"), root.Join("200/net/tcp6"));
  root.Write("100/fd/3", "socket:[19456]");
  root.Write("200/fd/7", "socket:[19456]");
  ListWalker w({100, 200});
  CollectorOptions o = f.options(root.path());
  // Set by hand, because this tree has no self/net/tcp6 from which support could be detected.
  o.ipv6 = true;
  Collector c(&w, nullptr, o);
  ASSERT_TRUE(c.Start());
  c.Report();
  EXPECT_EQ(f.fs.table_reads, 2);  // tcp and tcp6 once.
  c.Report();
  EXPECT_EQ(f.fs.table_reads, 4);  // Read afresh in the next cycle.
  std::istringstream lines(f.output());
  std::string first;
  // Two reports have appended two lines, and body accepts one, so the first is cut out here.
  std::getline(lines, first);
  EXPECT_EQ(body(first, f.since),
            "@#100@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!200@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!");
}

TEST(NetworkCollectorTest, LineWithoutConnectionsAndNoLineWithoutProcesses) {
  Fixture f;
  ListWalker w({970});
  Collector c(&w, nullptr, f.options());
  ASSERT_TRUE(c.Start());
  c.Report();
  // A process was walked but had no connections: the line is still written, with nothing after
  // "@#".
  EXPECT_EQ(body(f.output(), f.since), "@#");

  Fixture g;
  // The wrapper passes on what its last Tick stored, not what `w` would list, so the collector
  // sees no process at all and does not even create the file.
  process::CachingWalker never_ticked(&w);  // The process collector never refreshed it.
  Collector empty(&never_ticked, nullptr, g.options());
  ASSERT_TRUE(empty.Start());
  empty.Report();
  EXPECT_FALSE(std::filesystem::exists(g.dir.Join("default-network")));
}

// A loopback listener and a connection to it, held by this process.
class Loopback {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. A failure on the
  // way returns early with client_port still 0.
  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // This succeeds without an accept call, because the kernel completes the handshake and keeps
    // the connection in the listener's queue.
    if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    len = sizeof a;
    ::getsockname(client_, reinterpret_cast<sockaddr*>(&a), &len);
    client_port = ntohs(a.sin_port);
  }
  ~Loopback() {
    // Descriptors start at -1, so a socket that was never opened is skipped.
    for (int fd : {client_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  uint16_t port = 0;
  uint16_t client_port = 0;

 private:
  int listener_ = -1;
  int client_ = -1;
};

TEST(NetworkCollectorTest, SeesThisProcessSocketsOnTheRealProc) {
  Loopback lo;
  // client_port is set last, so a nonzero value means that the listener and the connection are
  // both up.
  ASSERT_NE(lo.client_port, 0);
  testsupport::TempDir dir;
  ListWalker w({::getpid()});
  CollectorOptions o;
  o.output_dir = dir.path();
  o.period = 1h;
  Collector c(&w, nullptr, o);
  ASSERT_TRUE(c.Start());
  c.Report();
  const std::string line = readFile(dir.Join("default-network"));
  // Substrings are searched for, as the test process may hold other sockets whose entries can't be
  // predicted.
  EXPECT_NE(line.find(fmt::format("@#{}@$tcp@^", ::getpid())), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format("127.0.0.1|{}|0.0.0.0|0|10@*", lo.port)), std::string::npos) << line;
  // The client's end is established (state 1) and its remote port is the listener's. The server's
  // end was not accepted and so has no descriptor to be found by.
  EXPECT_NE(line.find(fmt::format("127.0.0.1|{}|127.0.0.1|{}|1@*", lo.client_port, lo.port)),
            std::string::npos)
      << line;
}

// The main thread has exited and left <pid>/fd empty; a live thread's directory still shows the sockets.
TEST(NetworkCollectorTest, MainThreadGoneReadsALiveThreadsDescriptors) {
  Fixture f;
  testsupport::TempDir root;
  // Threads 300 and 301 have empty descriptor directories and no tables; 302 has both, so the
  // search must go on past the first two.
  for (const char* d :
       {"300/fd", "300/task/300/fd", "300/task/301/fd", "300/task/302/fd", "300/task/302/net"})
    std::filesystem::create_directories(root.Join(d));
  // The main thread's net/ is gone with it; 301 is exiting too: its descriptor table is empty.
  root.Write("300/task/302/net/tcp", std::string(kLine812) + "\n");
  root.Write("300/task/302/net/tcp6", "");
  root.Write("300/task/302/fd/3", "socket:[19456]");
  ListWalker w({300});
  Collector c(&w, nullptr, f.options(root.path()));
  ASSERT_TRUE(c.Start());
  c.Report();
  // The record carries the process id 300, not the id of thread 302 that supplied the data.
  EXPECT_EQ(body(f.output(), f.since), "@#300@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!");
}

// The same on the real /proc: a child whose main thread has exited while a second thread
// holds the process open with its listening socket.
TEST(NetworkCollectorTest, MainThreadGoneOnTheRealProc) {
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ::_exit(1);
    uint16_t port = ntohs(a.sin_port);
    pthread_t t;
    // The thread lives until the parent closes `hold` (or dies), then ends the process.
    if (::pthread_create(
            &t, nullptr,
            [](void* fd) -> void* {
              char c;
              [[maybe_unused]] ssize_t got = ::read(*static_cast<int*>(fd), &c, 1);
              ::_exit(0);
            },
            &hold[0]) != 0)
      ::_exit(1);
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
    // Only this thread ends, without unwinding through the test framework's frames.
    ::syscall(SYS_exit, 0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  // Wait (bounded) until the main thread is gone: its descriptor table empties.
  const std::string fd_dir = fmt::format("/proc/{}/fd", child);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::is_empty(fd_dir, ec) || ec) break;
    std::this_thread::sleep_for(10ms);
  }
  testsupport::TempDir dir;
  ListWalker w({child});
  CollectorOptions o;
  o.output_dir = dir.path();
  o.period = 1h;
  Collector c(&w, nullptr, o);
  ASSERT_TRUE(c.Start());
  c.Report();
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string line = readFile(dir.Join("default-network"));
  EXPECT_NE(line.find(fmt::format("@#{}@$tcp@^127.0.0.1|{}|0.0.0.0|0|10@*@!", child, port)),
            std::string::npos)
      << line;
}

// Counts newlines, so a line still being appended is left out and a missing file gives 0.
size_t lineCount(const Fixture& f) {
  std::string text = f.output();
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Stopping and starting again is the periodic skeleton's (tests/service/periodic_test.cc); a line per
// cycle and the stop texts are the collector's own.
TEST(NetworkCollectorTest, TaskWritesLinesAndStopLogsItsTexts) {
  Fixture f;
  ListWalker w({812});
  CollectorOptions o = f.options();
  o.period = 20ms;
  testsupport::LogCapture logs;
  Collector c(&w, nullptr, o);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(Eventually([&] { return lineCount(f) >= 2; }));
  ASSERT_TRUE(c.Stop());
  EXPECT_TRUE(c.IsStopped());
  EXPECT_TRUE(logs.Has("network stop"));
  EXPECT_TRUE(logs.Has("network done, stop"));
}

}  // namespace
}  // namespace ozmo::collector::network
