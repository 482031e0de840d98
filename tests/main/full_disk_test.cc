// The three collectors writing to a metric directory on a 64 KiB tmpfs that fills and is then grown:
// every line of every data file must still be one whole record of one cycle, with nothing glued to a
// record that was cut short.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "collector/common/writer.h"
#include "collector/network/network.h"
#include "collector/process/process.h"
#include "collector/process/walkerimpl.h"
#include "collector/sar/sar.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ozmo::main {
namespace {

using namespace std::chrono_literals;

// Parsers of one line of each data file (docs/data_files.md), strict enough that a record glued to a
// torn one fails: each takes exactly one leading time stamp and whole items.
bool isNumber(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return !s.empty() && s.front() != '.' && s.back() != '.' && dots <= 1;
}
bool isDigits(std::string_view s) { return !s.empty() && isNumber(s) && s.find_first_of("-.") == s.npos; }

// Pieces of `s` each ended by `end`; false when `s` does not end with it.
bool splitEnded(std::string_view s, std::string_view end, std::vector<std::string_view>* out) {
  while (!s.empty()) {
    size_t at = s.find(end);
    if (at == s.npos) return false;
    out->push_back(s.substr(0, at));
    s.remove_prefix(at + end.size());
  }
  return true;
}
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (size_t at; (at = s.find(sep)) != s.npos; s.remove_prefix(at + sep.size()))
    out.push_back(s.substr(0, at));
  out.push_back(s);
  return out;
}

bool isKvs(std::string_view s) {
  for (auto kv : split(s, ",")) {
    size_t eq = kv.find('=');
    if (eq == 0 || eq == kv.npos || !isNumber(kv.substr(eq + 1))) return false;
    for (char c : kv.substr(0, eq)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
  }
  return true;
}

// "<prefix><name>:<kvs>"
bool isNamedKvs(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  size_t colon = s.find(':');
  return colon != s.npos && isKvs(s.substr(colon + 1));
}

bool isSarLine(std::string_view line) {
  size_t bar = line.find('|');
  if (bar == line.npos || !isDigits(line.substr(0, bar))) return false;
  std::vector<std::string_view> sections;
  if (!splitEnded(line.substr(bar + 1), "|", &sections)) return false;
  for (auto sec : sections) {
    if (sec.empty()) continue;
    bool ok = false;
    for (std::string_view name : {"cpu:", "mem:", "load:", "traffic:"}) {
      if (sec.starts_with(name)) ok = isKvs(sec.substr(name.size()));
    }
    if (sec.starts_with("partition@")) {
      ok = true;
      for (auto p : split(sec, "$")) ok = ok && isNamedKvs(p, "partition@");
    }
    if (sec.starts_with("io@")) {
      std::vector<std::string_view> disks;
      ok = splitEnded(sec, "$", &disks);
      for (auto d : disks) ok = ok && isNamedKvs(d, "io@");
    }
    if (!ok) return false;
  }
  return true;
}

bool isProcessLine(std::string_view line) {
  size_t hash = line.find("@#");
  if (hash == line.npos || !isDigits(line.substr(0, hash))) return false;
  std::vector<std::string_view> records;
  if (!splitEnded(line.substr(hash + 2), "@!", &records)) return false;
  for (auto r : records) {
    // pid, ppid, start, user, state, cpu, mem, command line, comm.
    auto f = split(r, "@$");
    if (f.size() != 9 || !isDigits(f[0]) || !isDigits(f[1]) || !isDigits(f[2]) || !isNumber(f[5]) ||
        !isNumber(f[6])) {
      return false;
    }
  }
  return true;
}

bool isNetworkLine(std::string_view line) {
  size_t hash = line.find("@#");
  if (hash == line.npos || !isDigits(line.substr(0, hash))) return false;
  std::vector<std::string_view> records;
  if (!splitEnded(line.substr(hash + 2), "@!", &records)) return false;
  for (auto r : records) {
    size_t tcp = r.find("@$tcp@^");
    std::vector<std::string_view> conns;
    if (tcp == r.npos || !isDigits(r.substr(0, tcp)) || !splitEnded(r.substr(tcp + 7), "@*", &conns) ||
        conns.empty()) {
      return false;
    }
    for (auto c : conns) {
      auto f = split(c, "|");
      if (f.size() != 5 || !isDigits(f[1]) || !isDigits(f[3]) || !isDigits(f[4])) return false;
    }
  }
  return true;
}

TEST(FullDisk, TheLineParsersRejectGluedRecords) {
  EXPECT_TRUE(isSarLine("1700000000||mem:free=1,used=2|"));
  EXPECT_TRUE(isSarLine("1700000000|cpu:u=1.00|partition@/:bfree=1$partition@/a b:bfree=2|io@sda:rs=0.10$|"));
  EXPECT_FALSE(isSarLine("1700000000||mem:free=1,us1700000010||mem:free=1,used=2|"));
  EXPECT_TRUE(isProcessLine("1@#4242@$1@$5@$app@$S@$1.50@$0.25@$/usr/bin/app -d @$app@!"));
  EXPECT_FALSE(isProcessLine("1@#4242@$1@$5@$app@$S@$1.50@$0.21@#4242@$1@$5@$app@$S@$1.50@$0.25@$a@$b@!"));
  EXPECT_TRUE(isNetworkLine("1@#812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!"));
  EXPECT_FALSE(isNetworkLine("1@#812@$tcp@^127.0.0.1|631|0.01@#812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!"));
}

// Mounts a tmpfs of `size` on `point` and takes it down at scope end.
class Tmpfs {
 public:
  Tmpfs(const std::string& point, const std::string& size) : point_(point) {
    ok_ = ::mount("ozmo-test", point.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (ok_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  bool Resize(const std::string& size) {
    return ::mount("ozmo-test", point_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

 private:
  const std::string point_;
  bool ok_ = false;
};

std::vector<std::string> readLines(const std::string& path, bool* ends_whole) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *ends_whole = text.empty() || text.back() == '\n';
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

TEST(FullDisk, EveryLineIsOneWholeRecordOfOneCycle) {
  testsupport::TempDir dir;
  const std::string metric = dir.Join("metric");
  std::filesystem::create_directory(metric);
  Tmpfs disk(metric, "64k");
  if (!disk.ok()) GTEST_SKIP() << "mounting a tmpfs is not permitted";

  testsupport::LogCapture logs;
  collector::process::ProcWalker source;
  collector::process::CachingWalker walker(&source);
  collector::process::CollectorOptions po;
  po.output_dir = metric;
  po.period = 24h;
  collector::process::Collector processes(&walker, nullptr, po);
  ASSERT_TRUE(processes.Start());
  collector::network::CollectorOptions no;
  no.output_dir = metric;
  no.period = 24h;
  collector::network::Collector network(&walker, nullptr, no);
  ASSERT_TRUE(network.Start());
  collector::sar::CollectorOptions so;
  so.output_dir = metric;
  so.period = 24h;
  so.mtab_path = "/proc/self/mounts";
  collector::sar::Collector sar(nullptr, so);

  auto cycle = [&] {
    sar.Report();
    (void)walker.Tick();
    processes.Report();
    network.Report();
  };
  // Fill the disk: bounded in cycles, it takes a few on any host (a process line alone is kilobytes).
  auto full = [&] {
    struct statvfs st {};
    return ::statvfs(metric.c_str(), &st) == 0 && st.f_bavail == 0;
  };
  for (int i = 0; i < 200 && !full(); ++i) cycle();
  ASSERT_TRUE(full()) << "the disk never filled";
  for (int i = 0; i < 3; ++i) cycle();  // Appends that fail, or fit only in part.
  ASSERT_TRUE(disk.Resize("4m"));       // The recovery is logged a minute after the loss at the earliest.
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_FALSE(logs.Matching("are being lost").empty()) << logs.Text();
  (void)network.Stop();
  (void)processes.Stop();

  struct File {
    const char* name;
    bool (*parses)(std::string_view);
  };
  for (const File& f : {File{"default-sar", isSarLine}, File{"default-process", isProcessLine},
                        File{"default-network", isNetworkLine}}) {
    SCOPED_TRACE(f.name);
    bool whole = false;
    auto lines = readLines(metric + "/" + f.name, &whole);
    EXPECT_TRUE(whole) << "the file ends in a torn line";
    EXPECT_GE(lines.size(), 3u);  // At least the cycles after the disk grew.
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(f.parses(lines[i])) << "line " << i << ": " << lines[i].substr(0, 2000);
    }
  }
}

}  // namespace
}  // namespace ozmo::main
