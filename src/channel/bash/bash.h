// The script channel: runs a local script through the system shell and gives back what it wrote. The
// upgrade runs its downloaded script here.
//
// Thread-safety: ExecScript may run from several threads at once; the channel keeps no state beside its
// lifecycle, whose Start, Stop and IsStopped are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/context.h"
#include "service/lifecycle.h"
#include "tools/result.h"

namespace ozmo::channel::bash {

// How long a script started from the background context may run.
inline constexpr std::chrono::milliseconds kBackgroundLimit{60000};
// The shell every script runs under.
inline constexpr char kShell[] = "/bin/sh";

struct ExecResult {
  std::string output;  // Standard output and error together, in the order written (at most 16 MiB).
  std::string error;   // Empty on success: "<path> not found", "exit status N", "signal: killed", ...
  bool success = false;
};

class Channel final : public service::LifeCycle, public service::LifeCycle0 {
 public:
  // `background_limit` bounds runs started from service::Background().
  explicit Channel(std::chrono::milliseconds background_limit = kBackgroundLimit);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  tools::Result<void> Start() override { return lifecycle_.Start(); }
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }
  tools::Result<void> DoStart() override { return {}; }
  tools::Result<void> DoStop() override { return {}; }

  // Runs `script` with `args` as `kShell -c '<script>' '<arg>' ...`, every word quoted so that the shell
  // takes it as one word and interprets none of its characters. The script's process group is killed when
  // `ctx` is cancelled or, for the background context only, when the limit passes. A missing script is
  // "<script> not found" and nothing runs. The channel's state is not consulted.
  ExecResult ExecScript(const service::Context& ctx, const std::string& script,
                        const std::vector<std::string>& args) const;

 private:
  const std::chrono::milliseconds background_limit_;  // Constant after construction.
  service::Controller lifecycle_{this};
};

// The process's channel, created on first use.
Channel& GetInstance();

// `word` in single quotes, each "'" inside written as '\'' so the shell reads the word back unchanged.
std::string QuoteWord(std::string_view word);

}  // namespace ozmo::channel::bash
