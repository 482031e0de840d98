// The gateway heartbeat task: keeps both pooled connections alive and re-dials an empty slot when no calls
// are made.
#include "gateway/gateway.h"
#include "tools/panic.h"
#include "tools/stack.h"

namespace ozmo::gateway {

bool ZgwClient::sleep(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::unique_lock lock(sleep_mu_);
  sleep_cv_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void ZgwClient::heartbeatLoop(std::stop_token stop) {
  tools::SetThreadName("gw-heartbeat");
  while (!stop.stop_requested()) {
    // A failure inside a pass ends that pass only: the task must keep the connections alive.
    tools::Guarded([&] {
      for (uint32_t i = 0; i < pool_.Size() && !stop.stop_requested(); ++i) {
        auto conn = pool_.get();
        if (!conn) {
          if (auto held = heartbeat_log_.Pass()) {
            log_.Warn("get connection error:{}{}", conn.error().text(), LogThrottle::Summary(*held));
          }
          sleep(stop, options_.heartbeat_error_pause);
          continue;
        }
        ZgwMessage hb = newMessage(NextReqId(), kMessageTypeHeartbeat, (*conn)->ConnId());
        hb.SetServerName(std::string(kHeartbeatServerName));
        hb.SetHandlerName(std::string(kHeartbeatHandlerName));
        hb.SetOuterReqId(std::string(kHeartbeatOuterReqId));
        hb.SetVersion(kVersionPlain);
        hb.SetBody(std::string(kHeartbeatBody));
        if (!(*conn)->write(hb)) sleep(stop, options_.heartbeat_error_pause);
      }
    });
    sleep(stop, options_.heartbeat_period);
  }
}

}  // namespace ozmo::gateway
