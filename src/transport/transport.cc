#include "transport/transport.h"

#include <charconv>
#include <condition_variable>
#include <thread>

#include "hardware/cpu.h"
#include "hardware/disk.h"
#include "hardware/gpu.h"
#include "hardware/mem.h"
#include "hardware/os.h"
#include "tools/env.h"
#include "tools/log.h"
#include "tools/metrics.h"

namespace ozmo::transport {
namespace {

namespace log = tools::log;

constexpr std::string_view kDeviceType = "0";

// The body is the request document; the diagnostics listener has checked that it came as a JSON POST.
diag::Reply debugRoute(const std::shared_ptr<ZgwRequestHandler>& handler, const diag::Request& request) {
  auto reply = handler->Handle(request.body);
  if (!reply) return diag::Reply{500, "text/plain; charset=utf-8", reply.error().text()};
  return diag::Reply{200, "application/json", std::move(*reply)};
}

}  // namespace

namespace internal {

tools::Result<std::pair<std::string, uint32_t>> SplitEndpoint(std::string_view endpoint) {
  // The first colon separates host and port: "gw:8080" gives "gw" and 8080, while "a:b:80" leaves
  // "b:80" as the port and fails.
  const size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos) return tools::Fail(std::string(kErrEndpointFormat));
  const std::string_view host = endpoint.substr(0, colon);
  const std::string_view port = endpoint.substr(colon + 1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // On overflow from_chars still moves `end` past all the digits, so "99999999999" gets through
  // this test and is reported as out of range below, whereas "99999999999x" is reported here.
  if (port.empty() || ec == std::errc::invalid_argument || end != port.data() + port.size()) {
    return tools::Failf("parse port \"{}\" of endpoint \"{}\": not a decimal number", port, endpoint);
  }
  if (ec == std::errc::result_out_of_range || value == 0 || value > 65535) {
    return tools::Failf("parse port \"{}\" of endpoint \"{}\": out of range 1-65535", port, endpoint);
  }
  return std::pair{std::string(host), value};
}

}  // namespace internal

// The new-connection callback holds the gate, not the transport, so that a transport being destroyed can
// turn it away and wait for a handshake already running.
struct Transport::Gate {
  std::mutex mu;
  // Signalled when `active` falls to zero; close waits on it.
  std::condition_variable idle;
  Transport* target = nullptr;  // Guarded by mu; null once the transport goes.
  int active = 0;               // Guarded by mu; handshakes of new-connection tasks in progress.

  void run() {
    Transport* transport;
    {
      // Reading `target` and raising `active` under one lock leaves no gap: close either sees this
      // handshake counted, or this task sees a null target. The lock is released before Start, so
      // handshakes may overlap and close can get in.
      std::lock_guard lock(mu);
      if (target == nullptr) return;
      transport = target;
      ++active;
    }
    (void)transport->Start();  // Start logs its failure.
    std::lock_guard lock(mu);
    if (--active == 0) idle.notify_all();
  }

  void close() {
    std::unique_lock lock(mu);
    // Cleared before the wait so that no further handshake can enter while the running ones
    // finish. Calling close from inside a handshake would wait forever, as that handshake is
    // itself counted in `active`.
    target = nullptr;
    idle.wait(lock, [this] { return active == 0; });
  }
};

tools::Result<std::unique_ptr<Transport>> Transport::New(const config::TransportConfig& config,
                                                         TransportOptions options) {
  gateway::ZgwClient& client = options.client ? *options.client : gateway::GetZgwClientInstance();
  meta::Meta& info = options.info ? *options.info : meta::Info();
  auto endpoint = internal::SplitEndpoint(config.Endpoint);
  if (!endpoint) return tools::Fail(endpoint.error());

  gateway::ZgwConfig zgw;
  zgw.ClientVpcId = info.VpcId;
  zgw.ClientIp = info.Ip;
  zgw.ClientProcessFlag = std::string(kAgentType);
  zgw.GatewayIp = endpoint->first;
  zgw.GatewayPort = endpoint->second;
  zgw.LogDisabled = false;
  zgw.TlsFlag = config.Secure;
  zgw.CaFile = config.CaFile;
  if (auto ok = client.Init(zgw); !ok) return tools::Fail(ok.error());

  options.info = &info;
  std::unique_ptr<Transport> transport(new Transport(config, options, client));
  transport->gate_->target = transport.get();
  client.SetNewConnectCallback([gate = transport->gate_] { gate->run(); });
  return transport;
}

Transport::Transport(const config::TransportConfig& config, const TransportOptions& options,
                     gateway::ZgwClient& client)
    : client_(client),
      info_(*options.info),
      router_(options.router ? *options.router : diag::DefaultRouter()),
      invoker_(client),
      config_(config),
      shutdown_wait_(options.shutdown_wait),
      gather_(options.inventory ? options.inventory : std::function<Inventory()>(GatherInventory)),
      inventory_refresh_(options.inventory_refresh),
      gate_(std::make_shared<Gate>()) {}

Transport::~Transport() {
  // The order matters: first no new callbacks, then no handshake in progress, then no background
  // task. Each of them uses this object, so all must be over before the members are destroyed.
  client_.SetNewConnectCallback(nullptr);
  gate_->close();
  tasks_.JoinAll();
}

Inventory GatherInventory() {
  return Inventory{hardware::GetCpuNum(), hardware::GetCpuModel(), hardware::GetMemSize(),
                   hardware::GetOsInfo(), hardware::GetGpuInfo(),  hardware::GetDiskInfo()};
}

Inventory Transport::inventory() {
  // Held while gathering, so concurrent handshakes wait for one inventory rather than each
  // collecting their own. The caller gets a copy that a later refresh cannot change.
  std::lock_guard lock(inventory_mu_);
  const auto now = std::chrono::steady_clock::now();
  // Gathers on first use and once the age reaches the refresh interval; an interval of zero
  // gathers on every call. The age counts from before the gathering started.
  if (!inventory_ || now - inventory_at_ >= inventory_refresh_) {
    inventory_ = gather_();
    inventory_at_ = now;
  }
  return *inventory_;
}

tools::Result<Transport*> Transport::Start() {
  if (auto ok = connect(); !ok) {
    // A server that refuses every handshake would otherwise fill the log.
    if (auto held = failure_log_.Pass()) {
      log::Warn("Connection to server failed, err:{}{}", ok.error().text(),
                gateway::LogThrottle::Summary(*held));
    }
    return tools::Fail(ok.error());
  }
  log::Info("Start transport service successfully.");
  return this;
}

tools::Result<void> Transport::connect() {
  const Inventory hw = inventory();
  Request request = NewRequest(info_);
  request.AddParam("vpcId", info_.VpcId)
      .AddParam("ip", info_.Ip)
      .AddParam("pid", info_.Pid)
      .AddParam("type", std::string(kAgentType))
      .AddParam("instanceId", info_.InstanceId)
      .AddParam("namespace", info_.Namespace)
      .AddParam("deviceId", info_.InstanceId)
      .AddParam("deviceType", std::string(kDeviceType))
      .AddParam("uptime", tools::GetUptime())
      .AddParam("startupMode", info_.StartupMode)
      .AddParam("v", info_.Version)
      .AddParam("agentMode", info_.AgentMode)
      .AddParam("cpuNum", hw.cpuNum)
      .AddParam("cpuModel", hw.cpuModel)
      .AddParam("memSize", hw.memSize)
      .AddParam("osVersion", hw.osVersion)
      .AddParam("gpu", hw.gpu)
      .AddParam("disk", hw.disk);
  const Uri uri = NewUri(std::string(kConnectHandler), NoCompress, info_);
  ZgwClientRequestInvoker invoker(client_);  // A fresh one per attempt, as cheap as a reference.
  // Counted like every other call, so failed handshakes show in /metrics.
  auto response = counted(uri, invoker.Invoke(uri, request));
  if (!response) return tools::Fail(response.error());
  return handleConnectResponse(*response);
}

tools::Result<void> Transport::handleConnectResponse(const Response& response) {
  // The checks run from the server's verdict to the payload's shape, and the metadata is written
  // only after all of them pass. A failed handshake therefore leaves an earlier cid in force.
  if (!response.Success) return tools::Failf("connect server failed, {}", response.Error);
  if (!response.Result.is_object()) return tools::Fail(std::string(kErrResponseIsError));
  auto cid = response.Result.find("cid");
  if (cid == response.Result.end() || !cid->is_string() || cid->get_ref<const std::string&>().empty()) {
    return tools::Fail(std::string(kErrNoCid));
  }
  info_.SetCid(cid->get<std::string>());
  return {};
}

tools::Result<Response> Transport::Invoke(const Uri& uri, Request& request) {
  return counted(uri, invoker_.Invoke(uri, request));
}

tools::Result<Response> Transport::InvokeEncoded(const Uri& uri, EncodedRequest request) {
  return counted(uri, invoker_.InvokeEncoded(uri, std::move(request)));
}

tools::Result<Response> Transport::counted(const Uri& uri, tools::Result<Response> response) {
  // Runs after the call has finished, since the response is an argument. A transport or decoding
  // error and a reply with Success false both count as failures: three calls with one of each add
  // 3 to the calls and 2 to the failures.
  tools::metrics::Get(tools::metrics::kCalls, {{"handler", uri.HandlerName}}).Add();
  if (!response || !response->Success) {
    tools::metrics::Get(tools::metrics::kCallFailures, {{"handler", uri.HandlerName}}).Add();
  }
  return response;
}

void Transport::RegisterHandler(const std::string& name, std::shared_ptr<ZgwRequestHandler> handler) {
  // A null handler is ignored.
  if (!handler) return;
  std::lock_guard lock(mutex_);
  // The first registration of a name wins; a second one returns here and leaves client and router
  // untouched.
  if (!handlers_.emplace(name, handler).second) return;
  (void)client_.AddHandler(name, handler);  // Fails only for an empty name; the server then gets 8034.
  if (info_.Debugging) {
    // The route keeps its own shared_ptr, so the handler stays alive as long as the router holds
    // the command.
    router_.HandleCommand("/" + name,
                          [handler](const diag::Request& request) { return debugRoute(handler, request); });
  }
}

tools::Result<void> Transport::Shutdown() {
  log::Info("Agent closing");
  // The close call runs in the background so that a server that does not answer cannot hold up
  // Shutdown beyond the wait below. A call still running after that is joined by the destructor.
  if (!tasks_.Spawn("transport-close", [this] { closeCall(); })) {
    log::Warn("Invoking topology service err: cannot start the close task");
  }
  // Sleeps the full interval even when the close call finishes early.
  std::this_thread::sleep_for(shutdown_wait_);
  log::Info("Agent closed");
  return {};
}

void Transport::closeCall() {
  log::Info("Invoking topology service");
  Request request = NewRequest(info_);
  // Goes through Transport::Invoke and is therefore counted. A failure is only logged, since
  // Shutdown reports success either way.
  auto response = Invoke(NewUri(std::string(kCloseHandler), NoCompress, info_), request);
  if (!response) {
    log::Warn("Invoking topology service err: {}", response.error().text());
  } else if (!response->Success) {
    log::Warn("Invoking topology service failed, {}", response->Error);
  }
}

tools::Result<void> Transport::Stop() {
  // Nothing is released here; the callback, the gate and the tasks are wound down by the
  // destructor.
  log::Warn("Transport service stopped.");
  return {};
}

}  // namespace ozmo::transport
