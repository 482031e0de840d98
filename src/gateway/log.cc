#include "gateway/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace ozmo::gateway {

namespace {
// Lines from different tasks must not mix on standard output.
std::mutex g_stdout_mu;
}  // namespace

void GatewayLog::write(bool to_logger, tools::log::Level level, std::string_view msg) const {
  if (to_logger) {
    tools::log::Write(level, msg);
    return;
  }
  std::string line(msg);
  line.push_back('\n');
  std::lock_guard lock(g_stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ozmo::gateway
