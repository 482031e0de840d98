// Runs an external program with a time limit and collects what it writes. Safe to call from several
// threads at once.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "tools/result.h"

namespace ozmo::tools {

struct CommandResult {
  // Standard output and standard error together, in the order written; at most kMaxCommandOutput bytes,
  // later bytes are read and dropped.
  std::string output;
  // Empty on a zero exit status. Otherwise `exec: "name": executable file not found in $PATH` (or
  // "fork/exec name: <reason>") when it could not start, "exit status N", or "signal: killed" after the time
  // limit, a stop request or an outside kill ("signal: <name>" for other signals).
  Result<void> status;
};

inline constexpr size_t kMaxCommandOutput = 16 * 1024 * 1024;
// No time limit; only `stop` ends the command early.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

// Runs argv[0], looked up in $PATH when it has no "/", with argv as its argument vector (no shell), standard
// input from /dev/null and default signal dispositions, in a process group of its own. When `timeout`
// passes (a non-positive one has passed at once) or `stop` is requested before the program ends, the
// whole group is killed with SIGKILL. Returns when the program has ended and its output is drained; output
// still written by processes it left running in the background is collected for a short grace period
// only, and those processes are left alone. The child is always reaped.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         std::stop_token stop = {});

}  // namespace ozmo::tools
