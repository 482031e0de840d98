#include "tools/log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "tools/fd.h"
#include "tools/text.h"

namespace ozmo::tools::log {
namespace {

constexpr std::array<std::string_view, 6> kLevelNames = {"panic",   "fatal", "error",
                                                         "warning", "info",  "debug"};

// Lines arrive fully formatted; the sink only appends the line feed.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The size-rotated file, whose rolled copies are also removed once they are older than max_age. Age is
// checked when the file opens and then at most once an hour, which is plenty for a 2-day limit.
//
// The file names the host, so it is created 0600 (an older, wider file is narrowed), and a link planted
// in its place is never followed: root must not append to, or truncate, whatever the link names.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(const std::string& path, size_t max_size, size_t max_files, std::chrono::seconds max_age)
      : path_(path), max_size_(max_size), max_files_(max_files), max_age_(max_age) {
    openFile(false);
    pruneOld();
  }
  ~RotatingFileSink() override = default;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

 protected:
  // Throws when the line cannot be written; the caller drops it.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const size_t len = msg.payload.size() + 1;
    if (!fd_) openFile(false);  // the last rotation could not reopen it
    if (size_ > 0 && size_ + len > max_size_) rotate();
    std::string line(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // full disk: the rest of the line is lost
      done += static_cast<size_t>(n);
      size_ += static_cast<size_t>(n);
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_prune_ > std::chrono::hours(1)) pruneOld();
  }
  void flush_() override {}  // Lines go straight to the file.

 private:
  void openFile(bool truncate) {
    // O_NONBLOCK: a FIFO put in the file's place must not hang logging; it is refused below.
    int flags =
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (truncate ? O_TRUNC : 0);
    UniqueFd fd(::open(path_.c_str(), flags, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path_);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw std::runtime_error(path_ + " is not a regular file");
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
    fd_ = std::move(fd);
    size_ = static_cast<size_t>(st.st_size);
  }

  // log -> log.1, log.1 -> log.2, ...; the oldest is replaced.
  void rotate() {
    fd_.reset();
    for (size_t i = max_files_; i > 0; --i) {
      std::string src = spdlog::sinks::rotating_file_sink_st::calc_filename(path_, i - 1);
      struct stat st {};
      if (::lstat(src.c_str(), &st) != 0) continue;
      std::string target = spdlog::sinks::rotating_file_sink_st::calc_filename(path_, i);
      if (std::rename(src.c_str(), target.c_str()) != 0) {
        int err = errno;
        openFile(true);  // start afresh anyway, so the file cannot grow past its limit
        throw std::system_error(err, std::generic_category(), "rename " + src);
      }
    }
    openFile(true);
  }

  void pruneOld() {
    last_prune_ = std::chrono::steady_clock::now();
    const auto limit = std::chrono::system_clock::now() - max_age_;
    for (size_t i = 1; i <= max_files_; ++i) {
      std::string name = spdlog::sinks::rotating_file_sink_st::calc_filename(path_, i);
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0) continue;
      if (std::chrono::system_clock::from_time_t(st.st_mtime) < limit) ::unlink(name.c_str());
    }
  }

  const std::string path_;
  const size_t max_size_;
  const size_t max_files_;
  const std::chrono::seconds max_age_;
  UniqueFd fd_;  // State below is guarded by the base sink's mutex.
  size_t size_ = 0;
  std::chrono::steady_clock::time_point last_prune_;
};

std::shared_ptr<spdlog::sinks::sink> stderrSink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>());
  return sink;
}

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

std::mutex g_sink_mu;
std::shared_ptr<spdlog::sinks::sink>& sinkRef() {
  static auto* sink = new std::shared_ptr<spdlog::sinks::sink>(stderrSink());  // never freed: used at exit
  return *sink;
}

std::shared_ptr<spdlog::sinks::sink> currentSink() {
  std::lock_guard lock(g_sink_mu);
  return sinkRef();
}

bool bareChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<size_t>(level)]; }

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "warn") return Level::kWarning;
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

Result<void> SetRotatingFile(const std::string& path, int max_megabytes, int max_backups,
                             std::chrono::seconds max_age) {
  if (max_megabytes <= 0) return Failf("log file size must be positive, got {}", max_megabytes);
  if (max_backups < 0) return Failf("log file count must not be negative, got {}", max_backups);
  try {
    auto sink = std::make_shared<RotatingFileSink>(path, static_cast<size_t>(max_megabytes) * 1024 * 1024,
                                                   static_cast<size_t>(max_backups), max_age);
    SetSink(sink);
  } catch (const std::exception& e) {
    return Failf("open log file {}: {}", path, e.what());
  }
  return {};
}

void SetSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = stderrSink();
  std::lock_guard lock(g_sink_mu);
  sinkRef() = std::move(sink);
}

std::string QuoteValue(std::string_view value) {
  bool bare = true;
  for (unsigned char c : value) bare = bare && bareChar(c);
  return bare ? std::string(value) : QuoteString(value);
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, std::string_view msg) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(stamp + n, sizeof(stamp) - n, "Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::snprintf(stamp + n, sizeof(stamp) - n, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  }
  return fmt::format("time={} level={} msg={}", QuoteValue(stamp), LevelName(level), QuoteValue(msg));
}

void Write(Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg);
  spdlog::details::log_msg m(spdlog::string_view_t{}, spdlog::level::info,
                             spdlog::string_view_t(line.data(), line.size()));
  try {
    currentSink()->log(m);
  } catch (const std::exception&) {
    // A log line that cannot be written is dropped; logging never fails its caller.
  }
}

void ExitProcess(int status) {
  try {
    currentSink()->flush();
  } catch (const std::exception&) {
  }
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace ozmo::tools::log
