/*
 * Sends a periodic heartbeat call to the server and keeps the outcomes. Heartbeat::New checks the
 * period, registers the ping handler and wires a periodic task to sendHeartbeat. Each call ends in
 * record, which updates the metrics and adds a snapshot to the history, the process-wide list
 * unless the caller gave its own.
 */
#include "heartbeat/heartbeat.h"

#include "heartbeat/handler.h"
#include "tools/clock.h"
#include "tools/flags.h"
#include "tools/log.h"
#include "tools/metrics.h"

namespace ozmo::heartbeat {
namespace {

namespace log = tools::log;

}  // namespace

SnapshotList& HBSnapshotList() {
  // Allocated once and never deleted, so no exit-time destructor can run while a task still uses
  // it.
  static SnapshotList* const list = new SnapshotList(kSnapshotCapacity);  // Read by tasks until exit.
  return *list;
}

tools::Result<std::unique_ptr<Heartbeat>> Heartbeat::New(std::chrono::nanoseconds period,
                                                         transport::Transport& transport,
                                                         SnapshotList* history) {
  // Checked before the ping handler is registered, so a refused period leaves the transport
  // unchanged.
  if (period <= std::chrono::nanoseconds::zero()) {
    return tools::Failf("{}, got {}", kErrBadPeriod, tools::FormatDuration(period));
  }
  transport.RegisterHandler(kPingHandlerName, GetPingHandler());
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Heartbeat>(new Heartbeat(period, transport, history ? *history : HBSnapshotList()));
}

Heartbeat::Heartbeat(std::chrono::nanoseconds period, transport::Transport& transport, SnapshotList& history)
    : transport_(transport),
      history_(history),
      periodic_(
          {.start_checks = [this]() -> tools::Result<void> {
             // This check never refuses a start; it only logs the identity in use.
             const meta::Meta& info = transport_.info();
             log::Info("[heartbeat] start successfully. cid: {}, ver: {}, vpcId: {}", info.Cid(),
                       info.Version, info.VpcId);
             return {};
           },
           .stop_log = "[heartbeat] stopped",
           .tasks = {{.period = period, .cycle = [this] { sendHeartbeat(); }, .thread_name = "heartbeat"}}}) {
}

// A destructor cannot report an error, so the result of Stop is discarded.
Heartbeat::~Heartbeat() { (void)periodic_.Stop(); }

void Heartbeat::sendHeartbeat() {
  const meta::Meta& info = transport_.info();
  const transport::Uri uri = transport::NewUri(kHeartbeatHandlerName, transport::NoCompress, info);
  transport::Request request = transport::NewRequest(info);
  auto response = transport_.Invoke(uri, request);
  // No response at all and a response without Success are logged differently but both recorded as
  // failures.
  if (!response) {
    log::Error("[heartbeat] send failed. {}", response.error().text());
    record(false);
  } else if (response->Success) {
    log::Debug("[heartbeat] success, cid: {}, ver: {}", info.Cid(), info.Version);
    record(true);
  } else {
    log::Error("[heartbeat] send failed. {}", transport::FormatResponse(*response));
    record(false);
  }
}

void Heartbeat::record(bool success) {
  tools::metrics::Get(tools::metrics::kHeartbeats).Add();
  // Failures are counted in addition to the total: ten calls with three failures give 10 and 3.
  if (!success) tools::metrics::Get(tools::metrics::kHeartbeatFailures).Add();
  // The time is taken after the call has ended, not when it was sent.
  history_.Put(HBSnapshot{tools::UnixSeconds(), success});
}

}  // namespace ozmo::heartbeat
