// The process entry: the start-up sequence, the start-up error rule, log set-up and the diagnostics
// listener. Everything here runs on the main task.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "diag/diag.h"
#include "tools/log.h"
#include "tools/result.h"

namespace ozmo::main {

inline constexpr char kErrNoEndpoint[] = "less --transport.endpoint argument";

// The start-up error rule: nothing on success; in debug mode the error is a warning and start-up goes on;
// otherwise "<error>, ozmo agent will exit" at error level and the process ends with status 1.
void handlerErr(const config::Config& config, const tools::Result<void>& result);

// The two endpoint checks, the first failing one reported: kErrNoEndpoint, or transport::kErrEndpointFormat
// for an endpoint without ":".
tools::Result<void> checkEndpoint(const std::string& endpoint);

// Start-up step 4: configures the process's download channel from the obz.* flags and transport.ca (a
// plain-http endpoint is warned about), then starts it and the script channel. Gives the warnings it
// logged: the log file is not open yet, so initLog repeats them there.
std::vector<std::string> startChannels(const config::Config& config);

// The level the log file is written at: the flag's level (info when it names none), debug in debug mode.
tools::log::Level logLevel(const config::Config& config);

// Sends all further log lines to "ozmo-agent.log" in the program directory, rotated by size, and writes
// `early_warnings` (logged before, on standard error) there again. A file that cannot be opened leaves the
// lines on standard error, with a warning.
void initLog(const config::Config& config, const std::vector<std::string>& early_warnings = {});

// The diagnostics listener on 127.0.0.1:19527, serving the default router, in debug mode or with `prof`;
// null otherwise or when it cannot listen (logged as "Start http server failed").
std::unique_ptr<diag::Listener> startListener(const config::Config& config);

// The start-up steps in the order they ran, each with its time since the trace began, served as
// /debug/startup on the diagnostics listener. Safe for concurrent use.
class StartupTrace {
 public:
  struct Step {
    std::string name;
    std::chrono::microseconds at;
  };
  StartupTrace() : begin_(std::chrono::steady_clock::now()) {}
  // Notes that the step `name` has just been done.
  void Record(std::string name);
  std::vector<Step> Steps() const;
  // One line per step: "<n> <name> +<milliseconds>ms".
  std::string Text() const;
  // The same on one line, the steps separated by "; ".
  std::string Line() const;

 private:
  const std::chrono::steady_clock::time_point begin_;
  mutable std::mutex mu_;  // Guards steps_.
  std::vector<Step> steps_;
};

// The process's trace.
StartupTrace& Trace();

inline constexpr char kStartupPath[] = "/debug/startup";

// Whether the command line asks for the version ("-version" or "--version" before any "--"), which is
// printed instead of running the agent. Checked ahead of the flag parser, which does not define it.
bool wantsVersion(const std::vector<std::string>& args);

// The whole life of the process; ends it with its exit status.
[[noreturn]] void Run(int argc, char** argv);

}  // namespace ozmo::main
