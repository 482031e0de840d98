#include "main/agent.h"

#include <malloc.h>

#include <cstdio>
#include <vector>

#include "channel/bash/bash.h"
#include "channel/veyra/veyra.h"
#include "collector/network/network.h"
#include "collector/process/process.h"
#include "collector/process/walker.h"
#include "collector/process/walkerimpl.h"
#include "collector/sar/sar.h"
#include "controller/controller.h"
#include "hardware/os.h"
#include "heartbeat/heartbeat.h"
#include "logstash/logstash.h"
#include "meta/meta.h"
#include "monitor/monitor.h"
#include "tools/env.h"
#include "tools/panic.h"
#include "tools/signal.h"
#include "transport/transport.h"
#include "upgrade/upgrade.h"

namespace ozmo::main {
namespace {

namespace log = tools::log;

// Rolled log files older than this are removed.
constexpr std::chrono::hours kLogMaxAge(48);

}  // namespace

void handlerErr(const config::Config& config, const tools::Result<void>& result) {
  if (result) return;
  if (config.Debugging) {
    log::Warn("{}", result.error().text());
    return;
  }
  log::Error("{}, ozmo agent will exit", result.error().text());
  log::Exit1();
}

tools::Result<void> checkEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return tools::Fail(kErrNoEndpoint);
  if (endpoint.find(':') == std::string::npos) return tools::Fail(std::string(transport::kErrEndpointFormat));
  return {};
}

std::vector<std::string> startChannels(const config::Config& config) {
  std::vector<std::string> warnings;
  auto warn = [&warnings](std::string text) {
    log::Warn("{}", text);
    warnings.push_back(std::move(text));
  };
  channel::veyra::Channel& veyra = channel::veyra::GetInstance();
  channel::veyra::Options options = veyra.options();
  options.endpoint = config.ObzConfig.Endpoint;
  options.internal_endpoint = config.ObzConfig.InternalEndpoint;
  options.ca_file = config.TransportConfig.CaFile;
  if (auto configured = veyra.Configure(options); !configured) {
    warn(fmt::format("upgrade downloads keep the default endpoints: {}", configured.error().text()));
  }
  for (const std::string& endpoint : {options.endpoint, options.internal_endpoint}) {
    if (channel::veyra::IsPlainHttp(endpoint)) {
      warn(fmt::format("object storage endpoint {} is plain http: upgrade files travel unprotected",
                       endpoint));
    }
  }
  (void)veyra.Start();
  (void)channel::bash::GetInstance().Start();
  return warnings;
}

log::Level logLevel(const config::Config& config) {
  if (config.Debugging) return log::Level::kDebug;
  return log::ParseLevel(config.LoggerConfig.Level).value_or(log::Level::kInfo);
}

void initLog(const config::Config& config, const std::vector<std::string>& early_warnings) {
  // A daemon's standard error is rarely read: what start-up warned about before the file was open is
  // said there again.
  std::vector<std::string> repeat = early_warnings;
  // A size below 1 used to leave the agent without a log file; it means the default.
  int size = config.LoggerConfig.MaxFileSize;
  if (size < 1) {
    repeat.push_back(
        fmt::format("--log.size={} is below 1, using the default {}", size, config::kDefaultLogSize));
    log::Warn("{}", repeat.back());
    size = config::kDefaultLogSize;
  }
  auto opened =
      log::SetRotatingFile(tools::GetKelvoLogFilePath(), size, config.LoggerConfig.MaxFileCount, kLogMaxAge);
  if (!opened) {
    log::Warn("log file not available, logging to standard error: {}", opened.error().text());
  } else {
    for (const std::string& warning : repeat) log::Warn("{}", warning);
  }
  log::SetLevel(logLevel(config));
}

std::unique_ptr<diag::Listener> startListener(const config::Config& config) {
  if (!config.Debugging && !config.Prof) return nullptr;
  auto listener = std::make_unique<diag::Listener>(diag::DefaultRouter());
  auto started = listener->Start(diag::kHost, diag::kPort);
  if (!started) {
    log::Warn("Start http server failed: {}", started.error().text());
    return nullptr;
  }
  return listener;
}

void StartupTrace::Record(std::string name) {
  const auto at =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin_);
  std::lock_guard lock(mu_);
  steps_.push_back(Step{std::move(name), at});
}

std::vector<StartupTrace::Step> StartupTrace::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

std::string StartupTrace::Text() const {
  std::string out;
  int n = 0;
  for (const Step& step : Steps())
    out += fmt::format("{} {} +{:.3f}ms\n", ++n, step.name, step.at.count() / 1e3);
  return out;
}

std::string StartupTrace::Line() const {
  std::string text = Text();
  if (!text.empty()) text.pop_back();
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) text.replace(at, 1, "; ");
  return text;
}

StartupTrace& Trace() {
  static StartupTrace* const trace = new StartupTrace();  // Read by the listener until the process ends.
  return *trace;
}

bool wantsVersion(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "-version" || args[i] == "--version") return true;
  }
  return false;
}

void Run(int argc, char** argv) {
  // A dozen mostly idle threads would each get an arena of their own, which keeps what a busy cycle freed.
  // One arena: the threads rarely allocate at the same moment, and a second arena held 0.2-0.4 MB more
  // resident (its own free lists) at no measured gain in cycle time.
  ::mallopt(M_ARENA_MAX, 1);
  // Blocks of 256 KiB and more (a compressor's tables, a cycle's snapshot) always get pages of their own,
  // given back whole when freed; left to itself the threshold rises after the first such free and the
  // next block stays in the heap, resident between the cycles' trims.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::vector<std::string> args(argv, argv + argc);
  if (wantsVersion(args)) {
    std::fputs(fmt::format("{}\n", meta::kVersion).c_str(), stdout);
    log::ExitProcess(0);
  }
  // The program directory comes from argument 0 against the working directory at start.
  tools::GetCurrentDirectory();
  StartupTrace& trace = Trace();
  diag::DefaultRouter().Handle(kStartupPath, [&trace](const diag::Request&) {
    return diag::Reply{200, "text/plain; charset=utf-8", trace.Text()};
  });

  log::Info("debug for os info: {}", hardware::GetOsInfo());
  trace.Record("os info");

  config::InitResult init = config::initConfig(args);
  const std::unique_ptr<config::Config>& config = init.config;
  if (!init.status) log::Error("{}", init.status.error().text());
  handlerErr(*config, init.status);
  trace.Record("config");

  auto endpoint = checkEndpoint(config->TransportConfig.Endpoint);
  handlerErr(*config, endpoint);
  trace.Record("endpoint check");

  // The command channels, before the transport: the upgrade downloads and runs its script through them.
  const std::vector<std::string> channel_warnings = startChannels(*config);
  trace.Record("channels");

  // The transport, and with it the gateway client, then the first registration. In debug mode a failed
  // handshake only warns: every new connection repeats it.
  std::unique_ptr<transport::Transport> transport;
  if (auto created = transport::Transport::New(config->TransportConfig); created) {
    transport = std::move(*created);
    auto started = transport->Start();
    handlerErr(*config, started ? tools::Result<void>{} : tools::Fail(started.error()));
  } else {
    handlerErr(*config, tools::Fail(created.error()));
    log::Warn("no transport: heartbeat and the service controller stay off");
  }
  trace.Record("transport");

  // From here a failure that unwinds the main task is logged with the stacks and ends the process.
  tools::Guarded([&] {
    trace.Record("failure guard");
    initLog(*config, channel_warnings);
    trace.Record("log file");

    std::unique_ptr<heartbeat::Heartbeat> heartbeat;
    if (transport) {
      if (auto created = heartbeat::Heartbeat::New(config->HeartbeatConfig.Period, *transport); created) {
        heartbeat = std::move(*created);
        (void)heartbeat->Start();  // It logs its own failures.
      } else {
        log::Error("heartbeat not started: {}", created.error().text());
      }
    }
    trace.Record("heartbeat");

    // The upgrade service serves "upgrade" from here on; its start report tells the server which
    // versions the version file holds.
    std::unique_ptr<upgrade::Upgrade> upgrader;
    if (transport) upgrader = upgrade::Upgrade::New(*transport);
    if (upgrader) upgrader->Start();
    trace.Record("upgrade");

    // Log shipping, assembled but not started: the service controller starts it. The collectors below
    // register their data files with it from their first write on.
    std::unique_ptr<logstash::TransportInvoker> shipping_invoker;
    std::unique_ptr<logstash::Logstash> shipping;
    collector::common::LogRegistrar* registrar = nullptr;
    // Root appends to files in the metric directory: one that another user can change is not used, and
    // no file in it is shipped from the offset index either.
    auto metric_dir = tools::CheckPrivateDirectory(tools::GetMetricDirectory());
    if (!metric_dir) log::Error("metric directory not used, collectors off: {}", metric_dir.error().text());
    if (transport) {
      shipping_invoker = std::make_unique<logstash::TransportInvoker>(*transport);
      logstash::Options shipping_options;
      if (!metric_dir) shipping_options.data_dir = "";
      shipping = std::make_unique<logstash::Logstash>(config->LogstashConfig, *shipping_invoker,
                                                      std::move(shipping_options));
      registrar = shipping->registrar();
    }
    trace.Record("logstash");

    // One walker over /proc, cached, shared by the process and connection collectors.
    collector::process::ProcWalker walker;
    collector::process::CachingWalker caching_walker(&walker);
    trace.Record("process walker");
    // The data-file size limit of the configuration goes to each collector's writer.
    collector::process::Collector process_collector(&caching_walker, registrar,
                                                    {.data_file_size = config->DataFileSize});
    if (metric_dir) (void)process_collector.Start();  // It logs its own failure.
    trace.Record("process collector");
    collector::network::Collector network_collector(&caching_walker, registrar,
                                                    {.data_file_size = config->DataFileSize});
    collector::sar::Collector sar_collector(registrar, {.data_file_size = config->DataFileSize});
    trace.Record("network and sar collectors");

    std::vector<tools::ShutdownHook*> hooks;
    std::unique_ptr<controller::Controller> services;
    if (transport) {
      services = controller::Controller::NewController(*transport);
      services->Register("config.check", config.get());
      services->Register("logstash", shipping.get());
      if (metric_dir) {
        services->Register("collector.network", &network_collector);
        services->Register("collector.sar", &sar_collector);
      }
      (void)services->Start();
      hooks = {services.get(), transport.get()};
    }
    trace.Record("controller");
    if (services) monitor::GetMonitorInstance(*services).Start();
    trace.Record("monitor");

    auto listener = startListener(*config);
    trace.Record("diagnostics listener");
    trace.Record("hold");
    log::Debug("start-up steps: {}", trace.Line());
    tools::Hold(hooks);
    // Tasks still running are not awaited: the process ends as soon as the hooks have run.
    log::ExitProcess(0);
  });
  log::ExitProcess(0);
}

}  // namespace ozmo::main
