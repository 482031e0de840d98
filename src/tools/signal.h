// The main task's wait for SIGINT, SIGTERM and SIGQUIT, and the hooks it runs at shutdown.
#pragma once

#include <functional>
#include <vector>

#include "tools/result.h"

namespace ozmo::tools {

// Implemented by what must be told when the process is stopped (the service controller, the transport).
class ShutdownHook {
 public:
  virtual ~ShutdownHook() = default;
  virtual Result<void> Shutdown() = 0;
};

// Waits for signals. SIGINT or SIGTERM: logs "received SIGINT/SIGTERM, exit", runs every hook in order and
// returns. SIGQUIT: runs the hooks, logs "received SIGQUIT" with the stacks of all threads, and waits on.
// Hook results are ignored. `ready`, if given, runs once the signals are caught (tests use it). The previous
// signal dispositions are restored before Hold returns. Call from one thread at a time.
void Hold(const std::vector<ShutdownHook*>& hooks, const std::function<void()>& ready = {});

}  // namespace ozmo::tools
