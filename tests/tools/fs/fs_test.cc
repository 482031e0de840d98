#include "tools/fs/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace ozmo::tools::fs {
namespace {

TEST(ReadDirCountTest, CountsEveryEntryAcrossManyReads) {
  testsupport::TempDir dir;
  // Names of ~40 bytes make records of 64 bytes: 3000 of them need about 47 reads of 4096 bytes.
  const std::string pad(32, 'x');
  for (int i = 0; i < 3000; ++i) dir.Write(pad + std::to_string(i), "");
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0755), 0);
  auto n = ReadDirCount(dir.path());
  ASSERT_TRUE(n) << n.error().text();
  // The 3000 files plus "sub"; the "." and ".." entries are not counted.
  EXPECT_EQ(*n, 3001);
}

TEST(ReadDirCountTest, EmptyAndMissingDirectories) {
  testsupport::TempDir dir;
  auto empty = ReadDirCount(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);

  auto missing = ReadDirCount(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Contains("nope")) << missing.error().text();
}

TEST(ReadDirCountTest, CountsOpenDescriptorsOfThisProcess) {
  auto names = ReadDirNames("/proc/self/fd");
  auto count = ReadDirCount("/proc/self/fd");
  ASSERT_TRUE(names && count);
  // Each call holds one descriptor of its own on the directory while it reads it.
  EXPECT_EQ(static_cast<size_t>(*count), names->size());
}

TEST(ListSocketsTest, FindsTheSocketsAmongThisProcesssDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int file = ::open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(file, 0);
  std::vector<uint64_t> want;
  for (int fd : pair) {
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    // For a socket descriptor, fstat reports the same inode number that its /proc link shows as
    // "socket:[N]".
    want.push_back(st.st_ino);
  }
  auto list = ListSockets("/proc/self/fd");
  auto names = ReadDirNames("/proc/self/fd");
  ASSERT_TRUE(list && names) << (list ? names.error().text() : list.error().text());
  // Each call holds a descriptor of its own on the directory: the counts match.
  EXPECT_EQ(list->entries, names->size());
  for (uint64_t ino : want) {
    EXPECT_NE(std::find(list->inodes.begin(), list->inodes.end(), ino), list->inodes.end()) << ino;
  }
  struct stat st;
  ASSERT_EQ(::fstat(file, &st), 0);
  // The open regular file adds to the entry count but must not appear among the socket inodes.
  EXPECT_EQ(std::find(list->inodes.begin(), list->inodes.end(), st.st_ino), list->inodes.end());
  // Closed after both listings, so that the two calls see the same descriptors.
  for (int fd : {pair[0], pair[1], file}) ::close(fd);

  auto missing = ListSockets("/proc/self/fd/nonexistent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("open /proc/self/fd/nonexistent"), std::string::npos);
}

// A child whose descriptors 0, 1, ... are as `layout` says ('f' a file, 's' a socket, '-' none) and one more
// after them, a pipe it waits on until the object goes. System calls only after the fork.
class LaidOutChild {
 public:
  explicit LaidOutChild(const std::string& layout) {
    int hold[2], ready[2];
    if (::pipe(hold) != 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(hold[0], 100);
      ::dup2(ready[1], 101);
      ::close_range(0, 99, 0);
      ::close_range(102, ~0U, 0);
      for (size_t i = 0; i < layout.size(); ++i) {
        const int fd = layout[i] == 's'   ? ::socket(AF_UNIX, SOCK_STREAM, 0)
                       : layout[i] == 'f' ? ::open("/dev/null", O_RDONLY)
                                          : -1;
        if (fd >= 0 && fd != static_cast<int>(i)) {
          ::dup2(fd, static_cast<int>(i));
          ::close(fd);
        }
      }
      const int wait = static_cast<int>(layout.size());
      ::dup2(100, wait);
      ::close(100);
      ::close(101);  // Laid out: the parent reads the end of `ready`.
      char c;
      while (::read(wait, &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    hold_ = hold[1];
  }
  ~LaidOutChild() {
    ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

TEST(ListSocketsTest, RealFSAgreesWithTheFilesWhateverTheGapsBetweenDescriptors) {
  RealFS real;
  TreeFS tree;
  auto proc = real.OpenDir("/proc");
  for (const std::string layout : {"fffss", "-s", "fs-sf--s", "sss-", "---f"}) {
    LaidOutChild child(layout);
    ASSERT_GT(child.pid(), 0);
    const std::string dir = fmt::format("/proc/{}/fd", child.pid());
    auto want = tree.ListSockets(dir);
    ASSERT_TRUE(want) << want.error().text();
    EXPECT_EQ(want->entries, std::count_if(layout.begin(), layout.end(), [](char c) { return c != '-'; }) + 1)
        << layout;
    EXPECT_EQ(want->inodes.size(), std::count(layout.begin(), layout.end(), 's')) << layout;
    const std::string rel = fmt::format("{}/fd", child.pid());
    for (auto got : {real.ListSockets(dir), proc->ListSockets(rel.c_str())}) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->entries, want->entries) << layout;
      EXPECT_EQ(got->inodes, want->inodes) << layout;  // In the order of the descriptors.
      if (real.CountsDescriptors("/proc")) {
        EXPECT_EQ(got->size, static_cast<int64_t>(want->entries)) << layout;
      }
    }
  }
  auto missing = proc->ListSockets("999999999/fd");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open /proc/999999999/fd: ")) << missing.error().text();
  struct stat st;
  auto stat_missing = proc->Stat("999999999/fd", &st);
  ASSERT_FALSE(stat_missing);
  EXPECT_EQ(stat_missing.error().text(), tree.Stat("/proc/999999999/fd", &st).error().text());
  char link[64];
  auto self_net = proc->ReadLink("self/ns/net", link, sizeof link);
  auto want_net = tree.ReadLink("/proc/self/ns/net");
  ASSERT_TRUE(self_net && want_net);
  EXPECT_EQ(std::string_view(link, *self_net), *want_net);
}

// Raw records as getdents64 lays them out.
std::string record(uint64_t ino, const std::string& name, uint16_t reclen = 0) {
  // The name starts at byte 19, after the inode (8), offset (8), length (2) and type (1). With its
  // closing zero the record is rounded up to a multiple of 8: "a" needs 21 bytes and takes 24.
  if (reclen == 0) reclen = static_cast<uint16_t>((19 + name.size() + 1 + 7) / 8 * 8);
  std::string r(reclen, '\0');
  std::memcpy(r.data(), &ino, 8);
  std::memcpy(r.data() + 16, &reclen, 2);
  std::memcpy(r.data() + 19, name.data(), std::min<size_t>(name.size(), reclen - 19));
  return r;
}

TEST(CountDirRecordsTest, SkipsDeletedEntriesAndStopsAtBadLengths) {
  struct Case {
    const char* what;
    std::string buf;
    int64_t want;
  };
  // The shortened record claims 24 bytes while 20 remain, so it is not counted. A zero length has
  // to end the walk, since stepping by it would never advance.
  const std::vector<Case> cases = {
      {"plain", record(1, ".") + record(2, "..") + record(3, "a"), 3},
      {"inode 0 is not counted", record(1, "a") + record(0, "gone") + record(3, "b"), 2},
      {"record longer than the rest", record(1, "a") + record(2, "b").substr(0, 20), 1},
      {"zero length ends the walk", record(1, "a") + std::string(24, '\0'), 1},
      {"partial header", record(1, "a") + std::string(10, '\1'), 1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CountDirRecords(c.buf.data(), c.buf.size()), c.want) << c.what;
}

TEST(RealFSTest, ReadFileReadsProcFilesToTheEnd) {
  // /proc files report size 0; a short first read must not end the content.
  auto maps = ReadFile("/proc/self/maps");
  ASSERT_TRUE(maps);
  // More than a page of content, so stopping after one page-sized read would be noticed.
  EXPECT_GT(maps->size(), 4096u);
  EXPECT_EQ(maps->back(), '\n');

  testsupport::TempDir dir;
  const std::string big(100000, 'z');
  auto got = ReadFile(dir.Write("f", big));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  EXPECT_FALSE(ReadFile(dir.Join("missing")));
}

TEST(ReadProcTableTest, ReadsEveryPageOfTheTcpTables) {
  // Listening sockets keep their lines as they are between two reads, in a namespace that only this test
  // changes. 60 of them fill a few reads of their table, the last read ending wherever their count puts it.
  if (!testsupport::PrivateNetwork()) GTEST_SKIP() << "no network namespace of its own";
  std::vector<int> fds;
  for (int family : {AF_INET, AF_INET6}) {
    const char* table = family == AF_INET ? "/proc/self/net/tcp" : "/proc/self/net/tcp6";
    for (int i = 0; i < 60; ++i) {
      int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(s, 0);
      fds.push_back(s);
      sockaddr_storage a;
      const socklen_t len = testsupport::LoopbackAddress(family, &a);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
      ASSERT_EQ(::listen(s, 1), 0);
      std::string fast;
      bool whole_lines = true;
      auto read = ReadProcTable(table, 512, [&](std::string_view text) {
        whole_lines = whole_lines && text.ends_with('\n');
        fast.append(text);
      });
      auto whole = ReadFile(table);
      ASSERT_TRUE(read && whole) << table;
      EXPECT_EQ(fast, *whole) << table << " with " << i + 1 << " sockets";
      EXPECT_TRUE(whole_lines);
    }
  }
  for (int s : fds) ::close(s);
  EXPECT_FALSE(ReadProcTable("/proc/self/net/nonexistent", 512, [](std::string_view) {}));
}

TEST(RealFSTest, ReadDirNamesAndReadDir) {
  testsupport::TempDir dir;
  dir.Write("b", "1");
  dir.Write("a", "22");
  ASSERT_EQ(::symlink("a", dir.Join("c").c_str()), 0);
  auto names = ReadDirNames(dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));

  RealFS real;
  auto entries = real.ReadDir(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].info.st_size, 2);
  EXPECT_TRUE(S_ISLNK((*entries)[2].info.st_mode));

  struct stat st;
  ASSERT_TRUE(Stat(dir.Join("c"), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(real.Lstat(dir.Join("c"), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(ReadDirNames(dir.Join("a")));
}

TEST(RealFSTest, OpenReadsAndCloses) {
  testsupport::TempDir dir;
  auto f = Open(dir.Write("f", "hello"));
  ASSERT_TRUE(f);
  char buf[16];
  auto n = (*f)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // The buffer is not zero-terminated, so the string is built from the returned count.
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_FALSE((*f)->Write("x"));  // Opened read-only.
  // Closing twice succeeds both times, but reading afterwards is an error.
  EXPECT_TRUE((*f)->Close());
  EXPECT_TRUE((*f)->Close());
  EXPECT_FALSE((*f)->Read(buf, sizeof buf));
}

// The /proc calls of RealFS, made as system calls, against TreeFS's answers through the files.
TEST(ProcCallsTest, RealFSAgreesWithTheFiles) {
  RealFS real;
  TreeFS tree;
  char a[4096], b[4096];
  auto fast = real.ReadInto("/proc/self/comm", a, sizeof a);
  auto slow = tree.ReadInto("/proc/self/comm", b, sizeof b);
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(std::string_view(a, *fast), std::string_view(b, *slow));
  EXPECT_EQ(*tree.ReadInto("/proc/self/maps", b, 16), 16u);  // More to come: a full buffer.
  EXPECT_FALSE(real.ReadInto("/proc/self/nonexistent", a, sizeof a));
  EXPECT_FALSE(tree.ReadInto("/proc/self/nonexistent", a, sizeof a));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto by_link = real.ListSockets("/proc/self/fd");
  auto by_stat = tree.ListSockets("/proc/self/fd");
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(by_link && by_stat);
  EXPECT_EQ(by_link->entries, by_stat->entries);
  std::sort(by_link->inodes.begin(), by_link->inodes.end());
  std::sort(by_stat->inodes.begin(), by_stat->inodes.end());
  EXPECT_EQ(by_link->inodes, by_stat->inodes);
  EXPECT_GE(by_link->inodes.size(), 2u);

  testsupport::TempDir dir;
  EXPECT_TRUE(real.IsOwnProc("/proc"));
  EXPECT_FALSE(real.IsOwnProc(dir.path()));
  EXPECT_FALSE(tree.IsOwnProc("/proc"));
  struct stat fd_dir;
  ASSERT_EQ(::stat("/proc/self/fd", &fd_dir), 0);
  EXPECT_EQ(real.CountsDescriptors("/proc"), fd_dir.st_size > 0);
  EXPECT_FALSE(real.CountsDescriptors(dir.path()));
  EXPECT_FALSE(tree.CountsDescriptors("/proc"));

  struct rlimit want;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &want), 0);
  auto limit = real.OpenFilesLimit(::getpid());
  ASSERT_TRUE(limit && *limit);
  EXPECT_EQ(**limit, want.rlim_cur == RLIM_INFINITY ? 0 : want.rlim_cur);
  auto untold = tree.OpenFilesLimit(::getpid());
  ASSERT_TRUE(untold);
  EXPECT_FALSE(*untold);  // The limits file tells.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  EXPECT_FALSE(real.OpenFilesLimit(gone));
}

TEST(ProcCallsTest, OnlyAKernelTableIsWatchedForChanges) {
  RealFS real;
  TreeFS tree;
  testsupport::TempDir dir;
  const std::string file = dir.Write("mtab", "/dev/sda1 / ext4 rw 0 0\n");
  auto kernel = real.WatchChanges("/proc/self/mounts");
  ASSERT_TRUE(kernel);
  EXPECT_TRUE(kernel->valid());
  for (Interface* fs : std::initializer_list<Interface*>{&real, &tree}) {
    auto plain = fs->WatchChanges(file);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->valid());
    EXPECT_FALSE(fs->WatchChanges(dir.Join("missing")));
  }
  auto tree_kernel = tree.WatchChanges("/proc/self/mounts");
  ASSERT_TRUE(tree_kernel);
  EXPECT_FALSE(tree_kernel->valid());
}

class CountingFS : public TreeFS {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    ++reads;
    return TreeFS::ReadFile(path);
  }
  int reads = 0;
};

TEST(DefaultTest, PackageCallsGoThroughTheReplacedInstance) {
  CountingFS counting;
  Interface* prev = SetDefault(&counting);
  (void)ReadFile("/proc/self/stat");
  // The earlier instance must be restored before the local one goes out of scope, as SetDefault
  // was given a plain pointer to it. The read that follows must leave the count at 1.
  SetDefault(prev);
  (void)ReadFile("/proc/self/stat");
  EXPECT_EQ(counting.reads, 1);
}

}  // namespace
}  // namespace ozmo::tools::fs
