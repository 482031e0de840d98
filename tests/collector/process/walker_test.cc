#include "collector/process/walker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "collector/process/expiring_cache.h"
#include "collector/process/walkerimpl.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/log.h"

namespace ozmo::collector::process {
namespace {

using testsupport::LogCapture;

namespace log = ozmo::tools::log;

const std::string kTestdata = std::string(OZMO_SOURCE_DIR) + "/tests/collector/process/testdata";

WalkerOptions fixtureOptions(const std::string& root = kTestdata) {
  WalkerOptions o;
  o.proc_root = root + "/proc";
  o.passwd_path = root + "/etc/passwd";
  return o;
}

std::map<int64_t, Process> walkAll(Walker& w) {
  std::map<int64_t, Process> out;
  auto r = w.Walk([&](const Process& cur, const Process& prev) {
    EXPECT_EQ(prev.PID, 0);
    out[cur.PID] = cur;
  });
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

TEST(WalkerTest, KeepsDaemonsAndSkipsTheRest) {
  LogCapture logs(log::Level::kDebug);
  ProcWalker w(fixtureOptions());
  auto got = walkAll(w);
  std::set<int64_t> pids;
  for (const auto& [pid, p] : got) pids.insert(pid);
  // 2 and 3: kernel threads; 5000, 5002: on a terminal; 6000-6004: unreadable; 6006/6007: a parent cycle.
  EXPECT_EQ(pids, (std::set<int64_t>{1, 4242, 4300, 5001, 6005, 6008, 6009, 6010}));
  const std::string text = logs.Text();
  EXPECT_NE(text.find("read pid[6000] stat wrong"), std::string::npos) << text;
  EXPECT_NE(text.find("read pid[6001] stat wrong: stat truncated"), std::string::npos) << text;
  EXPECT_NE(text.find("read pid status wrong"), std::string::npos) << text;
}

TEST(WalkerTest, FillsTheRecord) {
  ProcWalker w(fixtureOptions());
  auto got = walkAll(w);
  const Process& p = got.at(4242);
  EXPECT_EQ(p.PPID, 1);
  EXPECT_EQ(p.Name, "/usr/bin/app");
  EXPECT_EQ(p.Cmdline, "/usr/bin/app -d ");
  EXPECT_EQ(p.Comm, "app");
  EXPECT_EQ(p.Threads, 3);
  EXPECT_EQ(p.Utime, 10u);
  EXPECT_EQ(p.Stime, 5u);
  EXPECT_EQ(p.RSSKB, 2500u);
  EXPECT_EQ(p.RSSBytesLimit, 18446744073709551615u);
  EXPECT_EQ(p.OpenFilesCount, 2);
  EXPECT_EQ(p.OpenFilesLimit, 1024u);
  EXPECT_EQ(p.State, "S");
  EXPECT_EQ(p.EUserName, "app");  // The effective id; the real one is root's.
  EXPECT_EQ(p.Starttime, 5000u);
  EXPECT_GT(p.TimeStampF, 1.6e9);

  EXPECT_EQ(got.at(4300).Cmdline, "sleep 100 ");
  EXPECT_EQ(got.at(4300).Name, "sleep");
  EXPECT_EQ(got.at(4300).EUserName, "unknown:4321");
  EXPECT_EQ(got.at(1).EUserName, "root");
  EXPECT_EQ(got.at(6008).OpenFilesLimit, 0u);
  EXPECT_EQ(got.at(6009).Cmdline, "");
  EXPECT_EQ(got.at(6009).Name, "[zombie (x) y]");
  EXPECT_EQ(got.at(6009).State, "Z");
}

TEST(WalkerTest, ReadCmdlineAndComm) {
  ProcWalker w(fixtureOptions());
  struct Case {
    int64_t pid;
    std::string cmdline, name, comm;
  };
  const std::vector<Case> cases = {
      {4300, "sleep 100 ", "sleep", "sleep"},
      {2, "", "[kthreadd]", "kthreadd"},             // Kernel thread: empty command line.
      {6009, "", "[zombie (x) y]", "zombie (x) y"},  // No cmdline file.
      {9999, "", "(unknown)", ""},                   // Gone altogether.
      {6010, "line\nbreak ", "line\nbreak", "co\rmm"},
  };
  for (const auto& c : cases) {
    CmdlineInfo info = w.readCmdline(c.pid);
    EXPECT_EQ(info.cmdline, c.cmdline) << c.pid;
    EXPECT_EQ(info.name, c.name) << c.pid;
    EXPECT_EQ(w.readComm(c.pid), c.comm) << c.pid;
  }
}

TEST(WalkerTest, MissingRootFailsTheWalk) {
  ProcWalker w(fixtureOptions("/nonexistent"));
  auto r = w.Walk([](const Process&, const Process&) { ADD_FAILURE(); });
  EXPECT_FALSE(r);
}

TEST(ParseTest, StatAndStatusRejectBadText) {
  const std::string good =
      "77 (a) b) R 1 77 77 0 -1 0 0 0 0 0 11 22 0 0 20 0 4 0 999 1 1 555 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 "
      "0\n";
  auto s = parseStat(good);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->comm, "a) b");
  EXPECT_EQ(s->state, "R");
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->utime, 11u);
  EXPECT_EQ(s->stime, 22u);
  EXPECT_EQ(s->num_threads, 4);
  EXPECT_EQ(s->starttime, 999u);
  EXPECT_EQ(s->rsslim, 555u);
  for (const std::string& bad : std::vector<std::string>{
           "", "77 (a", "77 (a) R 1 2 3", "77 (a) R x 77 77 0 -1 0 0 0 0 0 11 22 0 0 20 0 4 0 999 1 1 555",
           std::string(good).replace(good.find(" 999 "), 5, " -9 ")}) {
    EXPECT_FALSE(parseStat(bad)) << bad;
  }

  auto st = parseStatus("Name:\tx\nPPid:\t7\nUid:\t1\t2\t3\t4\nVmRSS:\t  12 kB\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ppid, 7);
  EXPECT_EQ(st->euid, 2u);
  EXPECT_EQ(st->vm_rss_kb, 12u);
  EXPECT_EQ(parseStatus("PPid:\t7\nUid:\t1\t2\t3\t4\n")->vm_rss_kb, 0u);
  for (const char* bad :
       {"", "PPid:\t7\n", "Uid:\t1\t2\n", "PPid:\tx\nUid:\t1\t2\n", "PPid:\t7\nUid:\t1\n"}) {
    EXPECT_FALSE(parseStatus(bad)) << bad;
  }
}

TEST(ExpiringCacheTest, EntriesExpireAndTheBoundHolds) {
  auto now = ExpiringCache<int>::Clock::now();
  ExpiringCache<int> cache(3 * (ExpiringCache<int>::kEntryOverhead + 1), std::chrono::seconds(60),
                           [&] { return now; });
  cache.Set({1, 10}, 1, 1);
  now += std::chrono::seconds(30);
  cache.Set({2, 20}, 2, 1);
  EXPECT_EQ(cache.Get({1, 10}), 1);
  EXPECT_EQ(cache.Get({1, 11}), std::nullopt);  // Same id, another start time: another process.
  now += std::chrono::seconds(30);
  EXPECT_EQ(cache.Get({1, 10}), std::nullopt);  // 60 s after it was stored.
  EXPECT_EQ(cache.Get({2, 20}), 2);

  cache.Set({3, 0}, 3, 1);
  cache.Set({4, 0}, 4, 1);
  cache.Set({5, 0}, 5, 1);  // Over the bound: the oldest goes.
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get({2, 20}), std::nullopt);
  EXPECT_EQ(cache.Get({5, 0}), 5);
  cache.Set({6, 0}, 6, 1 << 20);  // Larger than the whole bound: not kept.
  EXPECT_EQ(cache.Get({6, 0}), std::nullopt);
  cache.Set({5, 0}, 50, 1);
  EXPECT_EQ(cache.Get({5, 0}), 50);
}

// Entries stored in one moment (every process when the agent starts) fall due spread over the minute, each
// at its own phase, and one stored again as it expires keeps that phase: no cycle re-reads everything.
TEST(ExpiringCacheTest, PhasedEntriesFallDueSpreadOverTheTtl) {
  using Cache = ExpiringCache<int>;
  auto now = Cache::Clock::now();
  Cache cache(
      1 << 20, std::chrono::seconds(60), [&] { return now; }, Cache::Expiry::kPhased);
  constexpr int kKeys = 600, kSteps = 6;
  for (int i = 0; i < kKeys; ++i) cache.Set({i, 7}, i, 1);
  std::vector<int> due(kKeys, -1);  // The step at which each key was last found expired.
  for (int step = 1; step <= 2 * kSteps; ++step) {
    now += std::chrono::seconds(10);
    int expired = 0;
    for (int i = 0; i < kKeys; ++i) {
      if (cache.Get({i, 7})) {
        EXPECT_TRUE(due[i] < 0 || step < due[i] + kSteps) << i;
        continue;
      }
      ++expired;
      if (due[i] >= 0) {
        EXPECT_EQ(step, due[i] + kSteps) << i;  // A whole minute after it was stored again.
      }
      due[i] = step;
      cache.Set({i, 7}, i, 1);
    }
    EXPECT_GT(expired, kKeys / kSteps / 2) << step;
    EXPECT_LT(expired, kKeys / kSteps * 2) << step;
  }
}

// Copies the fixture so a test can change processes between walks.
class WritableTree {
 public:
  WritableTree() { std::filesystem::copy(kTestdata, dir_.path(), std::filesystem::copy_options::recursive); }
  const std::string& root() const { return dir_.path(); }
  void write(const std::string& rel, const std::string& content) const { dir_.Write(rel, content); }

 private:
  testsupport::TempDir dir_;
};

TEST(WalkerTest, CachesAreKeyedByProcessAndExpire) {
  WritableTree tree;
  auto now = ExpiringCache<int>::Clock::now();
  WalkerOptions o = fixtureOptions(tree.root());
  o.clock = [&] { return now; };
  ProcWalker w(o);
  ASSERT_EQ(walkAll(w).at(4242).Cmdline, "/usr/bin/app -d ");

  // The same process changes its command line: the cached one stays for a minute. So do its user, limit
  // and descriptor count: within the minute only stat is read (a broken status or limits file is not
  // seen), and the resident size comes from stat.
  tree.write("proc/4242/cmdline", std::string("/usr/bin/app\0-x\0", 16));
  tree.write("proc/4242/comm", "app2\n");
  tree.write("proc/4242/status", "");
  tree.write("proc/4242/limits", "Limit\nMax open files            64   64  files\n");
  auto again = walkAll(w).at(4242);
  EXPECT_EQ(again.Cmdline, "/usr/bin/app -d ");
  EXPECT_EQ(again.Comm, "app");
  EXPECT_EQ(again.EUserName, "app");
  EXPECT_EQ(again.OpenFilesLimit, 1024u);
  EXPECT_EQ(again.RSSKB, 2500u);
  now += std::chrono::seconds(61);
  // Expired: an unreadable status leaves the process out, as for one seen the first time.
  EXPECT_EQ(walkAll(w).count(4242), 0u);
  tree.write("proc/4242/status", "PPid:\t1\nUid:\t0\t0\t0\t0\n");
  again = walkAll(w).at(4242);
  EXPECT_EQ(again.Cmdline, "/usr/bin/app -x ");
  EXPECT_EQ(again.Comm, "app2");
  EXPECT_EQ(again.EUserName, "root");
  EXPECT_EQ(again.OpenFilesLimit, 64u);

  // A new process under the reused id 4300 never shows its predecessor's facts.
  tree.write("proc/4300/cmdline", std::string("nginx\0", 6));
  tree.write("proc/4300/comm", "nginx\n");
  tree.write("proc/4300/limits", "Limit\nMax open files            4096   4096  files\n");
  tree.write(
      "proc/4300/stat",
      "4300 (nginx) S 4242 4300 4300 0 -1 4194560 100 0 0 0 1 1 0 0 20 0 1 0 9000 1 1 18446744073709551615 1 "
      "1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  auto reused = walkAll(w).at(4300);
  EXPECT_EQ(reused.Cmdline, "nginx ");
  EXPECT_EQ(reused.Comm, "nginx");
  EXPECT_EQ(reused.OpenFilesLimit, 4096u);
}

TEST(BoundCmdline, KeepsHeadAndTailAtCharacterBoundaries) {
  const std::string a(kCmdlineKeep, 'a'), z(kCmdlineKeep, 'z');
  const std::string cut(kCmdlineCut);
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* what;
    std::string in, want;
  };
  const Case cases[] = {
      {"at the limit: whole", std::string(kCmdlineLimit, 'x'), std::string(kCmdlineLimit, 'x')},
      {"one over: cut", a + "m" + z, a + cut + z},
      {"far over", a + std::string(1 << 20, 'm') + z, a + cut + z},
      // A character across the head's end is left out whole, as is one across the tail's start.
      {"head boundary", a.substr(1) + euro + std::string(100, 'm') + z, a.substr(1) + cut + z},
      {"tail boundary", a + std::string(100, 'm') + euro + z.substr(2), a + cut + z.substr(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(boundCmdline(c.in), c.want) << c.what;
}

// A local user's 1 MB command line is bounded as it is read: the record holds the head and the tail (a
// long class path does not hide the main class), and the cache and the snapshots share one copy.
TEST(WalkerTest, HugeCommandLineIsBoundedAndShared) {
  WritableTree tree;
  const std::string cmdline =
      std::string("java\0-cp\0", 9) + std::string(1 << 20, 'j') + std::string("\0com.example.Main\0", 18);
  tree.write("proc/4242/cmdline", cmdline);
  ProcWalker source(fixtureOptions(tree.root()));
  CachingWalker cw(&source);
  ASSERT_TRUE(cw.Tick());
  ASSERT_TRUE(cw.Tick());  // The second walk takes the command line from the cache.
  std::vector<SharedText> seen;
  ASSERT_TRUE(cw.Walk([&](const Process& cur, const Process& prev) {
    if (cur.PID != 4242) return;
    seen = {cur.Cmdline, prev.Cmdline};
    EXPECT_EQ(cur.Name, "java");
  }));
  ASSERT_EQ(seen.size(), 2u);
  const std::string& got = seen[0].str();
  EXPECT_EQ(got.size(), kCmdlineKeep * 2 + kCmdlineCut.size());
  EXPECT_TRUE(got.starts_with("java -cp jjj")) << got.substr(0, 20);
  EXPECT_TRUE(got.ends_with("jjj com.example.Main ")) << got.substr(got.size() - 30);
  EXPECT_NE(got.find("j ... j"), std::string::npos);
  EXPECT_TRUE(seen[0].sharesWith(seen[1]));
}

// A source whose records the test sets between ticks.
class ListWalker : public Walker {
 public:
  tools::Result<void> Walk(const WalkFn& fn) override {
    if (fail) return tools::Fail("cannot list");
    for (const auto& p : procs) fn(p, Process{});
    return {};
  }
  std::vector<Process> procs;
  bool fail = false;
};

Process proc(int64_t pid, uint64_t utime) {
  Process p;
  p.PID = pid;
  p.Utime = utime;
  return p;
}

std::map<int64_t, std::pair<uint64_t, uint64_t>> walkCaching(CachingWalker& cw) {
  std::map<int64_t, std::pair<uint64_t, uint64_t>> out;  // PID to (current Utime, previous Utime).
  EXPECT_TRUE(cw.Walk([&](const Process& cur, const Process& prev) {
    out[cur.PID] = {cur.Utime, prev.Utime};
  }));
  return out;
}

TEST(CachingWalkerTest, PairsEachRecordWithTheSnapshotBefore) {
  LogCapture logs(log::Level::kDebug);
  ListWalker source;
  CachingWalker cw(&source);
  EXPECT_TRUE(walkCaching(cw).empty());  // Nothing before the first tick.

  source.procs = {proc(1, 10), proc(2, 20)};
  ASSERT_TRUE(cw.Tick());
  using M = std::map<int64_t, std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(walkCaching(cw), (M{{1, {10, 0}}, {2, {20, 0}}}));

  source.procs = {proc(1, 11), proc(3, 30)};
  ASSERT_TRUE(cw.Tick());
  EXPECT_EQ(walkCaching(cw), (M{{1, {11, 10}}, {3, {30, 0}}}));
  EXPECT_EQ(walkCaching(cw), (M{{1, {11, 10}}, {3, {30, 0}}}));  // Walks between ticks agree.

  source.fail = true;
  EXPECT_FALSE(cw.Tick());
  EXPECT_EQ(walkCaching(cw), (M{{1, {11, 10}}, {3, {30, 0}}}));
  EXPECT_NE(logs.Text().find("walk error"), std::string::npos);
}

TEST(CachingWalkerTest, TicksAndWalksOnSeveralThreads) {
  ProcWalker source(fixtureOptions());
  CachingWalker cw(&source);
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200 && !done; ++i) {
        (void)cw.Walk([](const Process& cur, const Process& prev) {
          EXPECT_TRUE(prev.PID == 0 || prev.PID == cur.PID);
        });
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cw.Tick());
  done = true;
  readers.clear();
  size_t n = 0;
  (void)cw.Walk([&](const Process& cur, const Process& prev) {
    ++n;
    EXPECT_EQ(prev.PID, cur.PID);
  });
  EXPECT_EQ(n, 8u);
}

// On the real /proc system calls stand in for the status, comm and limits files: a walk through TreeFS,
// which reads the files as on any tree, gives the same records, unlimited limits (0) included.
TEST(WalkerTest, RealProcSystemCallsAgreeWithTheFiles) {
  // With the rights for it, a daemon of another user that is not dumpable (its /proc files then belong to
  // root): its user must still be its own. It lives until the test closes its end of `gate`.
  struct Daemon {
    int gate[2] = {-1, -1};
    pid_t pid = -1;
    ~Daemon() {
      if (gate[1] >= 0) ::close(gate[1]);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  } other;
  if (::geteuid() == 0) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(other.gate), 0);
    other.pid = ::fork();
    ASSERT_GE(other.pid, 0);
    if (other.pid == 0) {
      ::close(other.gate[1]);
      ::setsid();
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
      [[maybe_unused]] ssize_t sent = ::write(ready[1], "r", 1);
      char c;
      [[maybe_unused]] ssize_t got = ::read(other.gate[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(other.gate[0]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  tools::fs::TreeFS files;
  WalkerOptions by_files;
  by_files.fs = &files;
  using Facts = std::tuple<std::string, std::string, uint64_t>;  // User, comm, open-files limit.
  auto walk = [](WalkerOptions o) {
    std::map<int64_t, Facts> out;
    EXPECT_TRUE(ProcWalker(std::move(o)).Walk([&](const Process& cur, const Process&) {
      out[cur.PID] = {cur.EUserName, cur.Comm, cur.OpenFilesLimit};
    }));
    return out;
  };
  // Between two walks of the files, so a process that changed meanwhile (an exec, a new user) is left out.
  const auto before = walk(by_files);
  const auto got = walk({});
  const auto after = walk(by_files);
  size_t compared = 0;
  for (const auto& [pid, facts] : got) {
    auto b = before.find(pid), a = after.find(pid);
    if (b == before.end() || a == after.end() || b->second != a->second) continue;
    EXPECT_EQ(facts, b->second) << pid;
    if (pid == other.pid) {
      EXPECT_NE(std::get<0>(facts), "root");
    }
    ++compared;
  }
  EXPECT_GE(compared, 1u);
  if (other.pid > 0) {
    EXPECT_TRUE(got.contains(other.pid));
  }
}

TEST(WalkerTest, RealProcIsWalked) {
  ProcWalker w;
  size_t n = 0;
  ASSERT_TRUE(w.Walk([&](const Process& cur, const Process&) {
    ++n;
    EXPECT_GE(cur.PID, 1);
    EXPECT_FALSE(cur.EUserName.empty());
  }));
  EXPECT_GE(n, 1u);
}

}  // namespace
}  // namespace ozmo::collector::process
