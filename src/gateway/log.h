// The gateway's own log lines. With the switch on (the default) they go to the agent's leveled logger; with
// it off, every line, whatever its level, goes to standard output as one line. Safe for concurrent use.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>
#include <utility>

#include "tools/log.h"

namespace ozmo::gateway {

class GatewayLog {
 public:
  GatewayLog() = default;
  GatewayLog(const GatewayLog&) = delete;
  GatewayLog& operator=(const GatewayLog&) = delete;

  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Whether a line of `level` would be written now: lines nobody sees need not be prepared.
  bool Visible(tools::log::Level level) const { return !Enabled() || tools::log::Enabled(level); }

  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    emit(tools::log::Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    emit(tools::log::Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    emit(tools::log::Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    emit(tools::log::Level::kError, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void emit(tools::log::Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Visible(level)) return;  // Skip formatting lines nobody sees.
    write(Enabled(), level, fmt::format(f, std::forward<Args>(args)...));
  }
  void write(bool to_logger, tools::log::Level level, std::string_view msg) const;

  std::atomic<bool> enabled_{true};
};

}  // namespace ozmo::gateway
