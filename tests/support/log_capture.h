// Captures the agent's log lines for a test's lifetime: installs itself as the log sink and restores
// standard error at scope end. Safe to read while other threads log.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "tools/log.h"

namespace ozmo::testsupport {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LineSink>()) { tools::log::SetSink(sink_); }
  // Also logs at `level` meanwhile; the level in force before comes back at scope end.
  explicit LogCapture(tools::log::Level level) : LogCapture() {
    saved_level_ = tools::log::GetLevel();
    tools::log::SetLevel(level);
  }
  ~LogCapture() {
    tools::log::SetSink(nullptr);
    if (saved_level_) tools::log::SetLevel(*saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->lines(); }
  // Every line so far, each ended by a line feed.
  std::string Text() const {
    std::string out;
    for (auto& l : Lines()) out.append(l).push_back('\n');
    return out;
  }

  // Lines containing `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view part) const { return Matching(part).size(); }
  bool Has(std::string_view part) const { return Count(part) > 0; }

  // Waits up to `timeout` for `n` lines containing `part`.
  bool WaitFor(std::string_view part, size_t n = 1, std::chrono::milliseconds timeout = kWait) const {
    return Eventually([&] { return Count(part) >= n; }, timeout);
  }

 private:
  std::shared_ptr<LineSink> sink_;
  std::optional<tools::log::Level> saved_level_;
};

}  // namespace ozmo::testsupport
