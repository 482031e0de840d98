// The agent's configuration record, filled from the command line once at start-up.
//
// Thread-safety: Config is written only by initConfig and Init0, before the services start, and is
// read-only afterwards; services keep pointers into it and read it without locks. Its lifecycle (Start,
// Stop, IsStopped) is safe to switch from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/lifecycle.h"
#include "tools/flags.h"
#include "tools/result.h"

namespace ozmo::config {

// The default of --log.size, in megabytes.
inline constexpr int kDefaultLogSize = 30;

// The program name the usage text shows in the documentation.
inline constexpr char kProgramName[] = "kelvo";

struct LoggerConfig {
  std::string Level;     // A level name; an unknown one means info.
  int MaxFileSize = 0;   // Megabytes per log file; below 1, kDefaultLogSize is used.
  int MaxFileCount = 0;  // Rotated log files kept.
};

struct TransportConfig {
  std::string Environment;  // Copied from Config::Environment by Init0.
  std::string Endpoint;     // "host:port".
  std::chrono::nanoseconds Timeout{0};
  bool Secure = false;  // Use TLS.
  std::string CaFile;   // CA certificate that signs the server's certificate; empty: the system store.
};

struct LogstashConfig {
  std::chrono::nanoseconds PushPeriod{0};
  std::chrono::nanoseconds RecordOffsetPeriod{0};
  bool IsEnabled = false;
  int MaxBackupCountForFile = 0;
};

// Where the upgrade downloads its files: "scheme://host[:port]", https unless "http://" is spelled out.
struct ObzConfig {
  std::string Endpoint;          // The public endpoint of the default region.
  std::string InternalEndpoint;  // The internal endpoint; "%s" stands for the region id.
};

struct HeartbeatConfig {
  std::chrono::nanoseconds Period{0};
};

// The fields hold zero values until RegisterFlags stores the defaults. Config is also a service whose
// start and stop do nothing, so the server can switch it like any other.
class Config final : public service::LifeCycle, public service::LifeCycle0 {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  tools::Result<void> Start() override { return lifecycle_.Start(); }
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }

  tools::Result<void> DoStart() override { return {}; }
  tools::Result<void> DoStop() override { return {}; }

  // Selects the per-environment constants for Environment (the "prod" ones when it has none), initialises
  // the host metadata from the record, then copies Environment into TransportConfig. A metadata failure is
  // returned and leaves TransportConfig untouched. Runs once per process: the metadata refuses a second
  // initialisation.
  tools::Result<void> Init0();

  std::string Environment;
  std::string RegionId;
  std::string Namespace;
  std::string Scope;  // "private" or "public", not enforced.
  bool Debugging = false;
  config::LoggerConfig LoggerConfig;
  config::TransportConfig TransportConfig;
  config::LogstashConfig LogstashConfig;
  config::HeartbeatConfig HeartbeatConfig;
  config::ObzConfig ObzConfig;
  std::int64_t DataFileSize = 0;  // Bytes at which a collector data file is rolled.
  bool Prof = false;              // Open the diagnostics listener without debug mode.
  std::string StartupMode;
  std::string AgentMode;
  std::string VpcId;  // Sent to the server as the tenant id.

 private:
  service::Controller lifecycle_{this};
};

// Registers the agent's flags on `flags`, bound to the fields of `config`, and stores their defaults.
// `config` must outlive any Parse of `flags`.
void RegisterFlags(tools::FlagSet& flags, Config& config);

// Creates the record from the command line `args` (args[0] is the program name), then runs Init0. A
// command-line error prints the problem and the usage to standard error and ends the process with
// status 2. The record is returned even when Init0 fails, so the caller can still read Debugging.
struct InitResult {
  std::unique_ptr<Config> config;  // Never null.
  tools::Result<void> status;      // The outcome of Init0.
};
[[nodiscard]] InitResult initConfig(const std::vector<std::string>& args);

}  // namespace ozmo::config
