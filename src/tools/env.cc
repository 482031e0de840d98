#include "tools/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "tools/command.h"
#include "tools/fd.h"
#include "tools/log.h"
#include "tools/result.h"

namespace ozmo::tools {
namespace {

constexpr char kProgramPathFatal[] =
    "Cannot get the process path, please specify the path use --kelvo.path flag";
constexpr char kMetricPathFatal[] = "Cannot get metric path";
constexpr char kLogFileName[] = "ozmo-agent.log";
constexpr char kMetricDirName[] = "metric";
constexpr auto kUptimeTimeout = std::chrono::seconds(5);

// Lexical clean of an absolute path: no empty, "." or ".." elements, no trailing "/" except for the root.
std::string cleanAbsolute(std::string_view path) {
  // A stack of kept elements, as views into `path`: "/opt/./kelvo//bin/../" pushes opt, kelvo and
  // bin, then pops bin, giving "/opt/kelvo".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // At the root ".." has nothing to pop and is dropped, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

Result<std::string> readArgv0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Fail(ErrnoError("open /proc/self/cmdline", errno));
  std::string argv0;
  std::getline(in, argv0, '\0');
  // Only bad() counts as failure: an empty cmdline merely sets eof and fail bits and yields an
  // empty argument 0, which later resolves to the working directory.
  if (in.bad()) return Fail("read /proc/self/cmdline failed");
  return argv0;
}

Result<std::string> workingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Fail(ErrnoError("getcwd", errno));
  return std::string(cwd.get());
}

Result<std::string> programDirectory() {
  auto argv0 = readArgv0();
  if (!argv0) return Fail(argv0.error());
  auto cwd = workingDirectory();
  if (!cwd) return Fail(cwd.error());
  // getcwd answers "(unreachable)/..." for a directory outside the process's root.
  if (cwd->empty() || (*cwd)[0] != '/') return Failf("working directory is not absolute: {}", *cwd);
  return ProgramDirectoryFrom(*argv0, *cwd);
}

// mkdir -p; an existing directory anywhere on the way is fine, including one made meanwhile by another
// process.
Result<void> makeDirectories(const std::string& path, mode_t mode) {
  // Starts at 1 so the leading "/" is never a prefix of its own; "/a/b" tries "/a", then "/a/b"
  // when pos reaches the size.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means the name is taken by something that is not a usable directory, so it is
    // reported as ENOTDIR.
    return Fail(ErrnoError(fmt::format("mkdir {}", prefix), err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

std::string ProgramDirectoryFrom(std::string_view argv0, std::string_view cwd) {
  size_t slash = argv0.rfind('/');
  // The slash is kept, so "/kelvo" gives "/" and still counts as absolute below. With
  // "./bin/kelvo" and cwd "/opt" the joined text is "/opt/./bin/", cleaned to "/opt/bin".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : argv0.substr(0, slash + 1);
  if (!dir.empty() && dir[0] == '/') return cleanAbsolute(dir);
  std::string joined(cwd);
  joined.push_back('/');
  joined.append(dir);
  return cleanAbsolute(joined);
}

std::string GetCurrentDirectory() {
  static const std::string dir = [] {
    auto d = programDirectory();
    if (!d) log::Fatal("{}: {}", kProgramPathFatal, d.error().text());
    return *d;
  }();
  return dir;
}

std::string GetKelvoLogFilePath() {
  static const std::string path = joinPath(GetCurrentDirectory(), kLogFileName);
  return path;
}

std::string GetMetricDirectory() {
  static const std::string path = [] {
    std::string p = joinPath(GetCurrentDirectory(), kMetricDirName);
    if (auto made = makeDirectories(p, 0755); !made) {
      // The cause is logged first, since the fatal message carries no detail.
      log::Error("{}", made.error().text());
      log::Fatal("{}", kMetricPathFatal);
    }
    return p;
  }();
  return path;
}

bool IsAgentFileName(std::string_view name) {
  if (name.starts_with('.') || name == kMetricDirName || name == kLogFileName) return true;
  // The log's rolled copies put their number before the extension.
  const std::string_view log(kLogFileName);
  const std::string_view stem = log.substr(0, log.rfind('.') + 1), ext = log.substr(log.rfind('.'));
  if (name.size() > stem.size() + ext.size() && name.starts_with(stem) && name.ends_with(ext)) {
    const std::string_view number = name.substr(stem.size(), name.size() - stem.size() - ext.size());
    if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  static const std::string program = [] {
    auto argv0 = readArgv0();
    return argv0 ? argv0->substr(argv0->rfind('/') + 1) : std::string();
  }();
  return !program.empty() && name == program;
}

Result<void> CheckPrivateDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError(fmt::format("stat {}", dir), errno));
  const bool link = S_ISLNK(st.st_mode);
  // For a link, `st` is replaced by the target's data, so the type, owner and mode checks below
  // judge the target.
  if (link && ::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError(fmt::format("stat {}", dir), errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", dir);
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return Failf("directory {} belongs to uid {}, not to the agent's uid {}", dir, st.st_uid, self);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  if (link) return Failf("directory {} (a link) is writable by group or others", dir);
  // Changed through a descriptor of the directory itself, so a swap after the check changes nothing else.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(fmt::format("open {}", dir), errno));
  // Keeps the setuid, setgid and sticky bits and drops only the two write bits: 0775 becomes 0755,
  // 01777 becomes 01755.
  const mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  struct stat opened {};
  int rc = ::fstat(fd.get(), &opened);
  // The path may have been replaced between lstat and open; device and inode together prove that
  // the descriptor is the directory whose owner and mode were checked.
  if (rc == 0 && (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)) {
    return Failf("directory {} changed while checked", dir);
  }
  if (rc == 0) rc = ::fchmod(fd.get(), mode);
  if (rc != 0) return Fail(ErrnoError(fmt::format("chmod {}", dir), errno));
  log::Warn("directory {} was writable by group or others, mode set to {:o}", dir, mode);
  return {};
}

std::string GetUptime(const std::string& proc_root, const std::string& command) {
  CommandResult run = RunCommand({command}, kUptimeTimeout);
  // Without a comma find gives npos and the whole output is returned.
  if (run.status) return run.output.substr(0, run.output.find(','));

  std::ifstream in(proc_root + "/uptime", std::ios::binary);
  if (!in) return "";
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return "";
  return content.substr(0, content.find_first_of(" \n"));
}

}  // namespace ozmo::tools
