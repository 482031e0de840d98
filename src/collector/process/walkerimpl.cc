#include "collector/process/walkerimpl.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/clock.h"
#include "tools/log.h"
#include "tools/text.h"

namespace ozmo::collector::process {

namespace log = ozmo::tools::log;

namespace {

// Budget of the cache: room for tens of thousands of processes, bounded against huge command lines.
constexpr size_t kFactsCacheBytes = 28 << 20;
// A parent chain longer than this is garbage (pid_max bounds real chains far below it).
constexpr int kMaxChain = 4096;
// Fields of /proc/<pid>/stat after the command name, up to rsslim (field 25).
constexpr size_t kStatFields = 23;

// Blanks of /proc/<pid>/stat and status.
constexpr tools::CharSet kSpaces(" \t\n");

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The head and the tail that boundCmdline keeps, gathered while reading: the whole text while it is short,
// otherwise the first kCmdlineKeep + 1 bytes (one more, to see where a character ends) and the last
// kCmdlineKeep bytes. Memory stays about 2 * kCmdlineLimit plus one read's worth whatever the length.
class BoundedText {
 public:
  void append(std::string_view chunk) {
    text_.append(chunk);
    if (text_.size() > 2 * kCmdlineLimit) compact();
  }
  std::string take() {
    if (!cut_) return boundCmdline(text_);
    compact();
    return boundCmdline(text_);
  }

 private:
  // text_ becomes head + tail; with cut_ set, boundCmdline sees it as longer than the limit.
  void compact() {
    const size_t head = kCmdlineKeep + 1;
    text_.erase(head, text_.size() - head - kCmdlineKeep);
    cut_ = true;
  }
  std::string text_;
  bool cut_ = false;
};

tools::Result<std::string> readBoundedCmdline(tools::fs::Interface& fs, const std::string& path) {
  auto file = fs.Open(path);
  if (!file) return tools::Fail(file.error());
  BoundedText text;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n) return tools::Fail(n.error());
    if (*n == 0) break;
    text.append(std::string_view(buf.data(), *n));
  }
  return text.take();
}

}  // namespace

std::string boundCmdline(std::string_view text) {
  if (text.size() <= kCmdlineLimit) return std::string(text);
  size_t head = kCmdlineKeep;
  while (head > 0 && isContinuation(text[head])) --head;
  size_t tail = text.size() - kCmdlineKeep;
  while (tail < text.size() && isContinuation(text[tail])) ++tail;
  std::string out;
  out.reserve(head + kCmdlineCut.size() + (text.size() - tail));
  out.append(text.substr(0, head)).append(kCmdlineCut).append(text.substr(tail));
  return out;
}

namespace {

std::unordered_map<uint32_t, std::string> parsePasswd(std::string_view text) {
  std::unordered_map<uint32_t, std::string> users;
  tools::ForEachLine(text, [&](std::string_view line) {
    // name:password:uid:...
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 == 0) return;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    size_t c3 = line.find(':', c2 + 1);
    uint32_t uid;
    if (!tools::ParseNumber(line.substr(c2 + 1, c3 == std::string_view::npos ? line.npos : c3 - c2 - 1), uid))
      return;
    users.try_emplace(uid, line.substr(0, c1));  // The first entry of an id wins, as in a look-up.
  });
  return users;
}

// Reads `path` through `fs` and parses it with `parse` (string_view -> Result<T>).
template <class Parse>
auto readParsed(tools::fs::Interface& fs, const std::string& path, Parse parse)
    -> decltype(parse(std::string_view())) {
  auto text = fs.ReadFile(path);
  if (!text) return tools::Fail(text.error());
  return parse(*text);
}

// A process's stat in one read into `buf`: the kernel hands out the whole line at once, far shorter than
// the buffer. A full buffer is an error.
tools::Result<std::string_view> readStatLine(tools::fs::Interface& fs, const std::string& path,
                                             std::array<char, 4096>& buf) {
  auto got = fs.ReadInto(path, buf.data(), buf.size());
  if (!got) return tools::Fail(got.error());
  if (*got == buf.size()) return tools::Failf("{}: longer than a stat line", path);
  return std::string_view(buf.data(), *got);
}

}  // namespace

tools::Result<StatInfo> parseStat(std::string_view text) {
  // The command name is in parentheses and may itself hold blanks and parentheses.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return tools::Fail("stat has no command name");
  }
  std::array<std::string_view, kStatFields> f;
  size_t n = 0;
  std::string_view rest = text.substr(close + 1);
  while (n < kStatFields) {
    std::string_view field = tools::NextField(rest, kSpaces);
    if (field.empty()) break;
    f[n++] = field;
  }
  if (n < kStatFields) return tools::Failf("stat truncated: {} of {} fields", n, kStatFields);
  StatInfo s;
  s.comm = std::string(text.substr(open + 1, close - open - 1));
  s.state = std::string(f[0]);
  bool ok = tools::ParseNumber(f[1], s.ppid) && tools::ParseNumber(f[4], s.tty_nr) &&
            tools::ParseNumber(f[11], s.utime) && tools::ParseNumber(f[12], s.stime) &&
            tools::ParseNumber(f[17], s.num_threads) && tools::ParseNumber(f[19], s.starttime) &&
            tools::ParseNumber(f[21], s.rss_pages) && tools::ParseNumber(f[22], s.rsslim);
  if (!ok) return tools::Fail("stat holds a field that is not a number");
  return s;
}

tools::Result<StatusInfo> parseStatus(std::string_view text) {
  StatusInfo s;
  bool have_ppid = false;
  bool have_uid = false;
  tools::ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (key == "PPid") {
      have_ppid = tools::ParseNumber(tools::FirstField(value, kSpaces), s.ppid);
    } else if (key == "Uid") {
      // Real, effective, saved, file-system.
      std::string_view real = tools::NextField(value, kSpaces);
      have_uid = !real.empty() && tools::ParseNumber(tools::FirstField(value, kSpaces), s.euid);
    } else if (key == "VmRSS") {
      if (!tools::ParseNumber(tools::FirstField(value, kSpaces), s.vm_rss_kb)) s.vm_rss_kb = 0;
    }
  });
  if (!have_ppid) return tools::Fail("status has no PPid line");
  if (!have_uid) return tools::Fail("status has no Uid line");
  return s;
}

tools::Result<uint64_t> readLimits(tools::fs::Interface& fs, const std::string& path) {
  auto content = fs.ReadFile(path);
  if (!content) return tools::Fail(content.error());
  constexpr std::string_view kKey = "\nMax open files";
  size_t at = content->find(kKey);
  if (at == std::string::npos) return uint64_t{0};
  size_t i = at + kKey.size();
  while (i < content->size() && (*content)[i] == ' ') ++i;
  uint64_t limit = 0;
  for (; i < content->size() && (*content)[i] >= '0' && (*content)[i] <= '9'; ++i) {
    limit = limit * 10 + static_cast<uint64_t>((*content)[i] - '0');
  }
  return limit;
}

// Facts remembered within one walk.
struct ProcWalker::WalkState {
  std::unordered_map<int64_t, bool> user_process;
  bool passwd_loaded = false;
  std::unordered_map<uint32_t, std::string> users;
};

ProcWalker::ProcWalker(WalkerOptions options)
    : procRoot_(std::move(options.proc_root)),
      passwdPath_(std::move(options.passwd_path)),
      fs_(options.fs != nullptr ? *options.fs : tools::fs::Default()),
      ownProc_(fs_.IsOwnProc(procRoot_)),
      pageKB_(static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024),
      factsCache_(kFactsCacheBytes, options.cache_ttl, options.clock, ExpiringCache<Facts>::Expiry::kPhased) {
}

std::string ProcWalker::pidPath(int64_t pid, std::string_view file) const {
  return fmt::format("{}/{}/{}", procRoot_, pid, file);
}

bool ProcWalker::isUserProcess(int64_t pid, int64_t ppid, WalkState& state) {
  if (pid == 0 || pid == 1) return true;
  if (pid == 2) return false;
  std::vector<int64_t> chain{pid};
  bool result = true;
  int64_t current = ppid;
  for (;;) {
    if (auto it = state.user_process.find(current); it != state.user_process.end()) {
      result = it->second;
      break;
    }
    if (current == 0 || current == 1) break;
    if (current == 2) {
      result = false;
      break;
    }
    if (std::find(chain.begin(), chain.end(), current) != chain.end() || chain.size() >= kMaxChain) {
      log::Debug("pid[{}] has a parent chain that does not end", pid);
      result = false;
      break;
    }
    auto status = readParsed(fs_, pidPath(current, "status"), parseStatus);
    if (!status) {
      // The parent exited during the walk: the child counts as a user process.
      log::Debug("read pid status wrong: {}", status.error().text());
      break;
    }
    chain.push_back(current);
    current = status->ppid;
  }
  for (int64_t p : chain) state.user_process[p] = result;
  return result;
}

const std::string& ProcWalker::userName(uint32_t uid, WalkState& state) {
  if (!state.passwd_loaded) {
    state.passwd_loaded = true;
    auto text = fs_.ReadFile(passwdPath_);
    if (text) {
      state.users = parsePasswd(*text);
    } else {
      log::Debug("read user database wrong: {}", text.error().text());
    }
  }
  auto it = state.users.find(uid);
  if (it == state.users.end()) it = state.users.emplace(uid, fmt::format("unknown:{}", uid)).first;
  return it->second;
}

std::string ProcWalker::readComm(int64_t pid) {
  auto text = fs_.ReadFile(pidPath(pid, "comm"));
  if (!text) return {};
  std::erase(*text, '\n');
  return std::move(*text);
}

CmdlineInfo ProcWalker::readCmdline(int64_t pid) {
  CmdlineInfo info;
  if (auto text = readBoundedCmdline(fs_, pidPath(pid, "cmdline"))) {
    info.name = text->substr(0, text->find('\0'));
    std::replace(text->begin(), text->end(), '\0', ' ');
    info.cmdline = std::move(*text);
  }
  if (!info.name.empty()) return info;
  auto comm = fs_.ReadFile(pidPath(pid, "comm"));
  info.name = comm ? fmt::format("[{}]", tools::Trim(*comm, " \t\n\r")) : "(unknown)";
  return info;
}

tools::Result<uint64_t> ProcWalker::openFilesLimit(int64_t pid) {
  if (ownProc_) {
    auto limit = fs_.OpenFilesLimit(pid);
    if (!limit) return tools::Fail(limit.error());
    if (*limit) return **limit;
  }
  return readLimits(fs_, pidPath(pid, "limits"));
}

tools::Result<uint32_t> ProcWalker::effectiveUID(int64_t pid) {
  if (ownProc_) {
    // The kernel gives a process's directory the effective user as owner, whatever its dumpable state,
    // for this very use: the status file would be formatted whole for its Uid line.
    struct stat st;
    if (auto r = fs_.Stat(fmt::format("{}/{}", procRoot_, pid), &st); !r) return tools::Fail(r.error());
    return static_cast<uint32_t>(st.st_uid);
  }
  auto status = readParsed(fs_, pidPath(pid, "status"), parseStatus);
  if (!status) return tools::Fail(status.error());
  return status->euid;
}

std::optional<ProcWalker::Facts> ProcWalker::readFacts(int64_t pid, WalkState& state) {
  auto euid = effectiveUID(pid);
  if (!euid) {
    log::Debug("read pid status wrong: {}", euid.error().text());
    return std::nullopt;
  }
  auto fds = fs_.ReadDirCount(pidPath(pid, "fd"));
  if (!fds) {
    log::Debug("{}", fds.error().text());
    return std::nullopt;
  }
  auto limit = openFilesLimit(pid);
  if (!limit) {
    log::Debug("{}", limit.error().text());
    return std::nullopt;
  }
  // The real /proc's comm comes with every stat.
  return Facts{userName(*euid, state), FileCounts{*limit, *fds}, readCmdline(pid),
               ownProc_ ? std::string() : readComm(pid)};
}

tools::Result<void> ProcWalker::Walk(const WalkFn& fn) {
  auto names = fs_.ReadDirNames(procRoot_);
  if (!names) return tools::Fail(names.error());
  WalkState state;
  const Process none;
  std::array<char, 4096> statBuf;
  for (const std::string& name : *names) {
    int64_t pid;
    if (!tools::ParseNumber(name, pid) || pid < 0) continue;

    auto line = readStatLine(fs_, pidPath(pid, "stat"), statBuf);
    auto stat = line ? parseStat(*line) : tools::Result<StatInfo>(tools::Fail(line.error()));
    if (!stat) {
      log::Debug("read pid[{}] stat wrong: {}", pid, stat.error().text());
      continue;
    }
    if (stat->tty_nr != 0 || !isUserProcess(pid, stat->ppid, state)) continue;

    // Only stat is read every cycle: the user, the limit, the descriptor count, the command line and comm
    // are taken when the process is first seen (or its entry expired), and one that cannot be read then is
    // left out.
    const ProcessKey key{pid, stat->starttime};
    std::optional<Facts> facts = factsCache_.Get(key);
    if (!facts) {
      facts = readFacts(pid, state);
      if (!facts) continue;
      const size_t cost = sizeof(Facts) + facts->user.size() + facts->cmdline.cmdline.size() +
                          facts->cmdline.name.size() + facts->comm.size();
      factsCache_.Set(key, *facts, cost);  // The command line is shared with the entry, not copied.
    }
    Process p;
    p.EUserName = std::move(facts->user);
    p.OpenFilesLimit = facts->files.limit;
    p.OpenFilesCount = facts->files.open;
    p.Cmdline = std::move(facts->cmdline.cmdline);
    p.Name = std::move(facts->cmdline.name);
    if (ownProc_) {
      std::erase(stat->comm, '\n');  // As readComm leaves it.
      p.Comm = std::move(stat->comm);
    } else {
      p.Comm = std::move(facts->comm);
    }
    p.PID = pid;
    p.PPID = stat->ppid;
    p.Threads = stat->num_threads;
    p.Utime = stat->utime;
    p.Stime = stat->stime;
    p.RSSKB = stat->rss_pages * pageKB_;  // The same count as status's VmRSS.
    p.RSSBytesLimit = stat->rsslim;
    p.State = std::move(stat->state);
    p.Starttime = stat->starttime;
    p.TimeStampF = tools::UnixSecondsF();
    fn(p, none);
  }
  return {};
}

}  // namespace ozmo::collector::process
