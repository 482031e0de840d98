#include "tools/log.h"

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
#include <ctime>
#include <filesystem>
#include <mutex>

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
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(const std::string& path, size_t max_size, size_t max_files, std::chrono::seconds max_age)
      : inner_(path, max_size, max_files), path_(path), max_files_(max_files), max_age_(max_age) {
    inner_.set_formatter(std::make_unique<LineFormatter>());
    pruneOld();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    inner_.log(msg);
    inner_.flush();
    auto now = std::chrono::steady_clock::now();
    if (now - last_prune_ > std::chrono::hours(1)) pruneOld();
  }
  void flush_() override { inner_.flush(); }

 private:
  void pruneOld() {
    last_prune_ = std::chrono::steady_clock::now();
    const auto limit = std::chrono::system_clock::now() - max_age_;
    for (size_t i = 1; i <= max_files_; ++i) {
      std::string name = spdlog::sinks::rotating_file_sink_st::calc_filename(path_, i);
      struct stat st {};
      if (::stat(name.c_str(), &st) != 0) continue;
      if (std::chrono::system_clock::from_time_t(st.st_mtime) < limit) ::unlink(name.c_str());
    }
  }

  spdlog::sinks::rotating_file_sink_st inner_;
  const std::string path_;
  const size_t max_files_;
  const std::chrono::seconds max_age_;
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
