#include "config/config.h"

#include <utility>

#include "channel/veyra/veyra.h"
#include "meta/meta.h"
#include "tools/constant.h"
#include "tools/text.h"

namespace ozmo::config {

using namespace std::chrono_literals;

void RegisterFlags(tools::FlagSet& flags, Config& c) {
  flags.BoolVar(&c.Debugging, "debug", false, "debug mode");
  // The names in the help text are not enforced at parse time: any string is stored and later goes
  // to SelectConstant in Init0().
  flags.StringVar(&c.Environment, "environment", "prod", "environment: prod|pre|test|dev");
  flags.StringVar(&c.RegionId, "regionId", "cn-quorra", "regionId where the host is located");
  flags.StringVar(&c.Namespace, "namespace", "default", "namespace where the host is located");
  flags.StringVar(&c.Scope, "scope", "public", "scope: private|public");
  flags.StringVar(&c.LoggerConfig.Level, "log.level", "info",
                  "logging level: debug|info|warn|error|fatal|panic");
  // Counted in megabytes, unlike data.file.size below, which is in bytes.
  flags.IntVar(&c.LoggerConfig.MaxFileSize, "log.size", kDefaultLogSize, "log file size, unit: m");
  flags.IntVar(&c.LoggerConfig.MaxFileCount, "log.count", 1, "log file count, default value is 1");
  flags.StringVar(&c.TransportConfig.Endpoint, "transport.endpoint", "", "the server endpoint");
  flags.DurationVar(&c.TransportConfig.Timeout, "transport.timeout", 3s, "connect timeout with server");
  flags.BoolVar(&c.LogstashConfig.IsEnabled, "logstash.enable", true,
                "the logstash is enabled or not. default true");
  flags.DurationVar(&c.LogstashConfig.PushPeriod, "logstash.push.period", 10s, "logstash push period");
  flags.DurationVar(&c.LogstashConfig.RecordOffsetPeriod, "logstash.record.period", 3s,
                    "logstash record offset period");
  flags.IntVar(&c.LogstashConfig.MaxBackupCountForFile, "logstash.max.count", 2, "logstash max backup count");
  flags.DurationVar(&c.HeartbeatConfig.Period, "heartbeat.period", 5s, "the period of heartbeat");
  // The default is 20971520 bytes, that is 20 MiB.
  flags.Int64Var(&c.DataFileSize, "data.file.size", 20 * 1024 * 1024, "data file size, unit: byte");
  flags.BoolVar(&c.Prof, "prof", false, "open prof");
  // Two spellings of one setting; whichever comes later on the command line wins.
  flags.StringVar(&c.StartupMode, "startup.mode", "console", "startup mode");
  // Registration stores the default in the field, so the later of the two calls decides it. Keep
  // both defaults equal, or the one given above is lost.
  flags.StringVar(&c.StartupMode, "startupMode", "console", "startup mode");
  flags.BoolVar(&c.TransportConfig.Secure, "transport.secure", true,
                "transport in secure or not, default value is true");
  flags.StringVar(&c.AgentMode, "agent.mode", "host", "mode of the agent");
  flags.StringVar(&c.VpcId, "vpcId", "default", "vpc id of the host, sent to the server as its tenant id");
  flags.StringVar(&c.TransportConfig.CaFile, "transport.ca", "",
                  "CA certificate file that signs the server certificate; empty: the system store");
  // The defaults of both storage endpoints come from the channel's constants, so a change there
  // also changes what these flags start with.
  flags.StringVar(
      &c.ObzConfig.Endpoint, "obz.endpoint", channel::veyra::kDefaultEndpoint,
      "object storage endpoint of the default region for upgrade downloads, scheme://host[:port]");
  flags.StringVar(&c.ObzConfig.InternalEndpoint, "obz.internal.endpoint",
                  channel::veyra::kDefaultInternalEndpoint,
                  "internal object storage endpoint for hosts in a VPC; %s stands for the region id");
}

tools::Result<void> Config::Init0() {
  tools::SelectConstant(Environment);
  if (auto r = meta::Init(Scope, RegionId, Namespace, Debugging, VpcId, Environment, StartupMode, AgentMode);
      !r) {
    return r;
  }
  TransportConfig.Environment = Environment;
  return {};
}

InitResult initConfig(const std::vector<std::string>& args) {
  // The record lives on the heap, so the field addresses bound to the flags stay valid however the
  // result is moved.
  InitResult result{.config = std::make_unique<Config>(), .status = {}};
  tools::FlagSet flags(args.empty() ? std::string(kProgramName) : args[0]);
  RegisterFlags(flags, *result.config);
  // An empty `args` needs its own case because begin() + 1 would go past the end; it parses as a
  // command line without flags, leaving the defaults.
  tools::ParseOrExit(flags, args.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>(args.begin() + 1, args.end()));
  // A heartbeat needs a period to wait between beats.
  if (result.config->HeartbeatConfig.Period <= std::chrono::nanoseconds::zero()) {
    // A period of 0 stops the process here, before Init0() has changed any process-wide state.
    tools::ExitWithUsage(
        flags, tools::Error(fmt::format(
                   "invalid value {} for flag -heartbeat.period: must be positive",
                   tools::QuoteString(tools::FormatDuration(result.config->HeartbeatConfig.Period)))));
  }
  // A failure here does not end the process, unlike a bad flag: it is handed to the caller
  // together with the filled record.
  result.status = result.config->Init0();
  return result;
}

}  // namespace ozmo::config
