// The process-wide leveled logger. Until SetRotatingFile is called it writes to standard error at level
// info. Every line is `time="<RFC 3339>" level=<name> msg=<message>`, each value quoted only when it holds a
// character outside letters, digits and + - . / @ ^ _. Safe for concurrent use from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/result.h"

namespace spdlog::sinks {
class sink;
}

namespace ozmo::tools::log {

// Ordered from most to least severe; a line is written when its level is at or above the set one.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug };

std::string_view LevelName(Level level);
// Accepts debug, info, warn, warning, error, fatal and panic in any case.
std::optional<Level> ParseLevel(std::string_view name);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Sends every further line to the size-rotated file `path`: rolled at `max_megabytes`, keeping at most
// `max_backups` rolled files, removing rolled files older than `max_age`. On failure the output stays
// where it was.
Result<void> SetRotatingFile(const std::string& path, int max_megabytes, int max_backups,
                             std::chrono::seconds max_age);
// Sends every further line, whole and ending in "\n", to `sink`; nullptr restores standard error.
void SetSink(std::shared_ptr<spdlog::sinks::sink> sink);

// The formatter of one log line, without the trailing line feed.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level, std::string_view msg);
// A value as it stands in a line: bare, or double-quoted with escapes.
std::string QuoteValue(std::string_view value);

void Write(Level level, std::string_view msg);
// Flushes, then ends the process at once with `status`: no destructor runs and no thread is awaited.
[[noreturn]] void ExitProcess(int status);
[[noreturn]] inline void Exit1() { ExitProcess(1); }

// Thrown by Panic after the line is written; a task's guard catches it.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
  Exit1();
}
template <class... Args>
[[noreturn]] void Panic(fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  Write(Level::kPanic, msg);
  throw PanicError(msg);
}

}  // namespace ozmo::tools::log
