// A CommandRunner that plays canned programs and records every argument vector it was given.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hardware/utils.h"

namespace ozmo::testsupport {

inline std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

class FakeRunner {
 public:
  // `argv` joined by blanks gives `output` with the status `error` (empty for exit status 0).
  void Add(const std::string& command_line, std::string output, std::string error = "") {
    canned_[command_line] = {std::move(output), std::move(error)};
  }
  // Programs without a canned entry are not installed.
  hardware::CommandRunner Runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
      calls.push_back(argv);
      timeouts.push_back(timeout);
      tools::CommandResult result;
      auto it = canned_.find(Join(argv));
      if (it == canned_.end()) {
        result.status = tools::Failf("exec: \"{}\": executable file not found in $PATH", argv.at(0));
        return result;
      }
      result.output = it->second.first;
      if (!it->second.second.empty()) result.status = tools::Fail(it->second.second);
      return result;
    };
  }

  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  std::map<std::string, std::pair<std::string, std::string>> canned_;
};

inline std::string TestData(const std::string& rel) {
  return std::string(OZMO_SOURCE_DIR) + "/tests/hardware/testdata/" + rel;
}

}  // namespace ozmo::testsupport
