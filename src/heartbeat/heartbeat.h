// The application heartbeat: every period one "heartbeat" call to the server, whose outcome goes into a
// short history that the self-monitor reads to switch the agent's services off while the server cannot be
// reached. Separate from the gateway client's own keep-alive.
//
// Thread-safety: Start, Stop and IsStopped are safe from any thread. The history is written by the
// heartbeat task alone and read under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "service/lifecycle.h"
#include "service/periodic.h"
#include "tools/limitedlist.h"
#include "tools/result.h"
#include "transport/transport.h"

namespace ozmo::heartbeat {

inline constexpr char kHeartbeatHandlerName[] = "heartbeat";
inline constexpr size_t kSnapshotCapacity = 36;
// Start of the error for a period the ticker cannot run with.
inline constexpr std::string_view kErrBadPeriod = "the heartbeat period must be above zero";

// One heartbeat outcome.
struct HBSnapshot {
  int64_t Timestamp = 0;  // Unix seconds.
  bool Success = false;
};

using SnapshotList = tools::LimitedSortList<HBSnapshot>;

// The process's history: the kSnapshotCapacity newest outcomes, oldest first.
SnapshotList& HBSnapshotList();

class Heartbeat final : public service::LifeCycle {
 public:
  // A stopped heartbeat calling the server every `period` through `transport`, which must outlive it;
  // registers a ping handler with the transport under "ping". `history` (null: HBSnapshotList()) must
  // outlive it too. A period of zero or below is refused with kErrBadPeriod and the period.
  static tools::Result<std::unique_ptr<Heartbeat>> New(std::chrono::nanoseconds period,
                                                       transport::Transport& transport,
                                                       SnapshotList* history = nullptr);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  // Cancels the task and waits for it (at most the call in progress).
  ~Heartbeat() override;

  // Launches the task and logs the start; the first heartbeat goes one period after the start.
  tools::Result<void> Start() override { return periodic_.Start(); }
  // Logs "[heartbeat] stopped" and waits for the task.
  tools::Result<void> Stop() override { return periodic_.Stop(); }
  bool IsStopped() const { return periodic_.IsStopped(); }

  // The transport's own operations.
  tools::Result<transport::Response> Invoke(const transport::Uri& uri, transport::Request& request) {
    return transport_.Invoke(uri, request);
  }
  void RegisterHandler(const std::string& name, std::shared_ptr<transport::ZgwRequestHandler> handler) {
    transport_.RegisterHandler(name, std::move(handler));
  }

  // One heartbeat call and its record in the history; the task runs it on every tick.
  void sendHeartbeat();

 private:
  Heartbeat(std::chrono::nanoseconds period, transport::Transport& transport, SnapshotList& history);
  void record(bool success);

  transport::Transport& transport_;  // Constant after construction.
  SnapshotList& history_;
  service::Periodic periodic_;  // Last: its task is joined before the members it uses go.
};

}  // namespace ozmo::heartbeat
