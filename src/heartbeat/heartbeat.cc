#include "heartbeat/heartbeat.h"

#include "heartbeat/handler.h"
#include "tools/flags.h"
#include "tools/log.h"
#include "tools/metrics.h"
#include "tools/panic.h"
#include "tools/stack.h"

namespace ozmo::heartbeat {
namespace {

namespace log = tools::log;

}  // namespace

SnapshotList& HBSnapshotList() {
  static SnapshotList* const list = new SnapshotList(kSnapshotCapacity);  // Read by tasks until exit.
  return *list;
}

tools::Result<std::unique_ptr<Heartbeat>> Heartbeat::New(std::chrono::nanoseconds period,
                                                         transport::Transport& transport,
                                                         SnapshotList* history) {
  if (period <= std::chrono::nanoseconds::zero()) {
    return tools::Failf("{}, got {}", kErrBadPeriod, tools::FormatDuration(period));
  }
  transport.RegisterHandler(kPingHandlerName, GetPingHandler());
  return std::unique_ptr<Heartbeat>(new Heartbeat(period, transport, history ? *history : HBSnapshotList()));
}

Heartbeat::Heartbeat(std::chrono::nanoseconds period, transport::Transport& transport, SnapshotList& history)
    : period_(period), transport_(transport), history_(history) {}

Heartbeat::~Heartbeat() { (void)Controller.Stop(); }

tools::Result<void> Heartbeat::DoStart() {
  worker_.Launch(Controller.Ctx(), [this](const service::Context& ctx) { run(ctx); });
  const meta::Meta& info = transport_.info();
  log::Info("[heartbeat] start successfully. cid: {}, ver: {}, vpcId: {}", info.Cid(), info.Version,
            info.VpcId);
  return {};
}

tools::Result<void> Heartbeat::DoStop() {
  log::Info("[heartbeat] stopped");
  worker_.Stop();
  return {};
}

void Heartbeat::run(const service::Context& ctx) {
  tools::SetThreadName("heartbeat");
  tools::Guarded([&] {
    service::Ticker ticker(ctx, period_);
    while (ticker.Wait()) sendHeartbeat();
  });
}

void Heartbeat::sendHeartbeat() {
  const meta::Meta& info = transport_.info();
  const transport::Uri uri = transport::NewUri(kHeartbeatHandlerName, transport::NoCompress, info);
  transport::Request request = transport::NewRequest(info);
  auto response = transport_.Invoke(uri, request);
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
  if (!success) tools::metrics::Get(tools::metrics::kHeartbeatFailures).Add();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  history_.Put(HBSnapshot{std::chrono::duration_cast<std::chrono::seconds>(now).count(), success});
}

}  // namespace ozmo::heartbeat
