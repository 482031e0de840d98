#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "meta/meta.h"
#include "tools/constant.h"
#include "tools/flags.h"

namespace ozmo::config {
namespace {

using tools::FlagSet;
using tools::FormatDuration;
using tools::kErrHelp;

using namespace std::chrono_literals;

// Every setting of the record as text, keyed by the flag that sets it ("startup.mode" for both spellings).
std::map<std::string, std::string> Snapshot(const Config& c) {
  // Spells booleans as words, since std::to_string would give "1" and "0" and not match the
  // expected tables.
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // Durations pass through FormatDuration, so expected values must use its form and not the typed
  // one: "1.5h" on the command line reads back as "1h30m0s". A new setting needs an entry here and
  // in kDefaults, or the tests do not see it.
  return {
      {"debug", b(c.Debugging)},
      {"environment", c.Environment},
      {"regionId", c.RegionId},
      {"namespace", c.Namespace},
      {"scope", c.Scope},
      {"log.level", c.LoggerConfig.Level},
      {"log.size", std::to_string(c.LoggerConfig.MaxFileSize)},
      {"log.count", std::to_string(c.LoggerConfig.MaxFileCount)},
      {"transport.endpoint", c.TransportConfig.Endpoint},
      {"transport.timeout", FormatDuration(c.TransportConfig.Timeout)},
      {"transport.secure", b(c.TransportConfig.Secure)},
      {"transport.environment", c.TransportConfig.Environment},
      {"logstash.enable", b(c.LogstashConfig.IsEnabled)},
      {"logstash.push.period", FormatDuration(c.LogstashConfig.PushPeriod)},
      {"logstash.record.period", FormatDuration(c.LogstashConfig.RecordOffsetPeriod)},
      {"logstash.max.count", std::to_string(c.LogstashConfig.MaxBackupCountForFile)},
      {"heartbeat.period", FormatDuration(c.HeartbeatConfig.Period)},
      {"data.file.size", std::to_string(c.DataFileSize)},
      {"prof", b(c.Prof)},
      {"startup.mode", c.StartupMode},
      {"agent.mode", c.AgentMode},
      {"vpcId", c.VpcId},
      {"transport.ca", c.TransportConfig.CaFile},
      {"obz.endpoint", c.ObzConfig.Endpoint},
      {"obz.internal.endpoint", c.ObzConfig.InternalEndpoint},
  };
}

// Has the same keys as Snapshot; a key present in only one of them fails each whole-map
// comparison. The data file size is 20 * 1024 * 1024 = 20971520 bytes. "transport.environment" is
// empty at this stage because Init0 fills it later, and the internal endpoint still holds its
// literal %s.
const std::map<std::string, std::string> kDefaults = {
    {"debug", "false"},
    {"environment", "prod"},
    {"regionId", "cn-quorra"},
    {"namespace", "default"},
    {"scope", "public"},
    {"log.level", "info"},
    {"log.size", "30"},
    {"log.count", "1"},
    {"transport.endpoint", ""},
    {"transport.timeout", "3s"},
    {"transport.secure", "true"},
    {"transport.environment", ""},
    {"logstash.enable", "true"},
    {"logstash.push.period", "10s"},
    {"logstash.record.period", "3s"},
    {"logstash.max.count", "2"},
    {"heartbeat.period", "5s"},
    {"data.file.size", "20971520"},
    {"prof", "false"},
    {"startup.mode", "console"},
    {"agent.mode", "host"},
    {"vpcId", "default"},
    {"transport.ca", ""},
    {"obz.endpoint", "https://obz-cn-quorra.example.invalid"},
    {"obz.internal.endpoint", "https://obz-%s-internal.example.invalid"},
};

TEST(ConfigTest, RegisterFlagsStoresTheDefaults) {
  Config c;
  FlagSet flags(kProgramName);
  RegisterFlags(flags, c);
  // Parse has not run, so these values can only come from the record's own initialisers or from
  // registration.
  EXPECT_EQ(Snapshot(c), kDefaults);
  EXPECT_TRUE(c.IsStopped());
}

TEST(ConfigTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    // Keys are those of Snapshot, so a case using -startupMode lists its change under
    // "startup.mode".
    std::map<std::string, std::string> changed;  // Settings that differ from the defaults.
    std::string error;                           // Empty: success.
    // Arguments left over once parsing stops, compared exactly when the parse succeeds.
    std::vector<std::string> rest;
  };
  // Integers follow their prefix: 0x100000 is 1048576, 010 is octal 8, and 1_000 is 1000. The
  // limits depend on the flag: log.size refuses 2147483648, one above the 32-bit maximum, while
  // data.file.size takes 9223372036854775807 and refuses the next value. A duration needs a unit,
  // so "5" fails, but a bare "0" is accepted. A lone "-" ends parsing and stays in the rest,
  // whereas "--" ends it and is dropped. When a flag is repeated, or given in both spellings, the
  // last one wins.
  const Case cases[] = {
      {{}, {}, "", {}},
      {{"-debug"}, {{"debug", "true"}}, "", {}},
      {{"--prof"}, {{"prof", "true"}}, "", {}},
      {{"-environment", "dev", "--regionId=r-1", "--namespace", "ns", "-scope=private"},
       {{"environment", "dev"}, {"regionId", "r-1"}, {"namespace", "ns"}, {"scope", "private"}},
       "",
       {}},
      {{"-logstash.enable=false", "--transport.secure=0", "-debug=true"},
       {{"logstash.enable", "false"}, {"transport.secure", "false"}, {"debug", "true"}},
       "",
       {}},
      // A boolean never takes the next argument, so "false" is the first non-flag and ends parsing.
      {{"-debug", "false", "-prof"}, {{"debug", "true"}}, "", {"false", "-prof"}},
      {{"-scope=private", "--", "-debug"}, {{"scope", "private"}}, "", {"-debug"}},
      {{"-log.size", "50", "extra", "-debug"}, {{"log.size", "50"}}, "", {"extra", "-debug"}},
      {{"-", "-debug"}, {}, "", {"-", "-debug"}},
      {{"-heartbeat.period=1m30s", "-logstash.push.period", "1.5h", "--logstash.record.period=250ms",
        "-transport.timeout", "0"},
       {{"heartbeat.period", "1m30s"},
        {"logstash.push.period", "1h30m0s"},
        {"logstash.record.period", "250ms"},
        {"transport.timeout", "0s"}},
       "",
       {}},
      {{"-data.file.size", "0x100000", "-log.count=010", "-logstash.max.count", "1_000"},
       {{"data.file.size", "1048576"}, {"log.count", "8"}, {"logstash.max.count", "1000"}},
       "",
       {}},
      {{"-data.file.size=9223372036854775807"}, {{"data.file.size", "9223372036854775807"}}, "", {}},
      {{"-startupMode=a", "-startup.mode=b"}, {{"startup.mode", "b"}}, "", {}},
      {{"-startup.mode=b", "-startupMode=a"}, {{"startup.mode", "a"}}, "", {}},
      {{"-log.count=2", "-log.count=3"}, {{"log.count", "3"}}, "", {}},
      {{"--transport.ca=/etc/ozmo/ca.pem"}, {{"transport.ca", "/etc/ozmo/ca.pem"}}, "", {}},
      {{"-transport.endpoint", "127.0.0.1:7001", "-agent.mode=pod", "-vpcId", "vpc-9", "-log.level=ERROR"},
       {{"transport.endpoint", "127.0.0.1:7001"},
        {"agent.mode", "pod"},
        {"vpcId", "vpc-9"},
        {"log.level", "ERROR"}},
       "",
       {}},
      {{"-environment=anything", "-scope=nowhere"},
       {{"environment", "anything"}, {"scope", "nowhere"}},
       "",
       {}},
      {{"-nosuch"}, {}, "flag provided but not defined: -nosuch", {}},
      {{"--vpcid=x"}, {}, "flag provided but not defined: -vpcid", {}},
      {{"-heartbeat.period", "5x"}, {}, R"(invalid value "5x" for flag -heartbeat.period: parse error)", {}},
      {{"-heartbeat.period=5"}, {}, R"(invalid value "5" for flag -heartbeat.period: parse error)", {}},
      {{"-log.size=ten"}, {}, R"(invalid value "ten" for flag -log.size: parse error)", {}},
      {{"-log.size", "2147483648"},
       {},
       R"(invalid value "2147483648" for flag -log.size: value out of range)",
       {}},
      {{"-data.file.size=9223372036854775808"},
       {},
       R"(invalid value "9223372036854775808" for flag -data.file.size: value out of range)",
       {}},
      {{"-debug", "-log.size"}, {}, "flag needs an argument: -log.size", {}},
      {{"-debug=x"}, {}, R"(invalid boolean value "x" for -debug: parse error)", {}},
      {{"---x"}, {}, "bad flag syntax: ---x", {}},
      {{"-h"}, {}, kErrHelp, {}},
      {{"--help"}, {}, kErrHelp, {}},
  };
  // The record and the flag set are rebuilt for each case, because parsed values are written into
  // the record and would otherwise carry over into the next comparison.
  for (const auto& c : cases) {
    std::string where = ::testing::PrintToString(c.args);
    Config config;
    FlagSet flags(kProgramName);
    RegisterFlags(flags, config);
    auto r = flags.Parse(c.args);
    // A refused command line is judged by its message alone; the record and the remaining
    // arguments are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << where;
      EXPECT_EQ(r.error().text(), c.error) << where;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().text();
    auto want = kDefaults;
    for (const auto& [key, value] : c.changed) {
      // Without this check a mistyped key would be inserted by want[key] and show up only as a
      // puzzling map difference.
      ASSERT_TRUE(want.contains(key)) << key;
      want[key] = value;
    }
    EXPECT_EQ(Snapshot(config), want) << where;
    EXPECT_EQ(flags.Args(), c.rest) << where;
  }
}

TEST(ConfigTest, UsageShowsTypesHelpAndDefaults) {
  Config c;
  FlagSet flags(kProgramName);
  RegisterFlags(flags, c);
  std::string usage = flags.Usage();
  // Pins the sorted order from its start: agent.mode comes first although it is not the first flag
  // one would look for.
  EXPECT_THAT(usage, ::testing::StartsWith("Usage of kelvo:\n  -agent.mode string\n"));
  // Each entry pins one formatting rule: a boolean shows no type word, a string default is quoted,
  // and a false or empty default is left out. The logstash.enable line says "default true" twice
  // because its help text already contains the words. The last entry runs into the next flag to
  // pin their order.
  for (const char* entry : {
           "  -heartbeat.period duration\n    \tthe period of heartbeat (default 5s)\n",
           "  -debug\n    \tdebug mode\n",
           "  -logstash.enable\n    \tthe logstash is enabled or not. default true (default true)\n",
           "  -transport.endpoint string\n    \tthe server endpoint\n",
           "  -regionId string\n    \tregionId where the host is located (default \"cn-quorra\")\n",
           "  -data.file.size int\n    \tdata file size, unit: byte (default 20971520)\n",
           "  -startupMode string\n    \tstartup mode (default \"console\")\n  -transport.ca string\n",
       }) {
    EXPECT_THAT(usage, ::testing::HasSubstr(entry));
  }
}

// Start and Stop are each called twice in a row, so a repeated call must succeed as well.
TEST(ConfigTest, LifecycleSwitchesAndAlwaysSucceeds) {
  Config c;
  EXPECT_TRUE(c.Start().has_value());
  EXPECT_FALSE(c.IsStopped());
  EXPECT_TRUE(c.Start().has_value());
  EXPECT_TRUE(c.Stop().has_value());
  EXPECT_TRUE(c.IsStopped());
  EXPECT_TRUE(c.Stop().has_value());
}

// Host metadata initialises once per process, so one test covers both the first and the refused second run.
TEST(ConfigTest, Init0SelectsConstantsFillsMetadataAndTransport) {
  if (!meta::SelectPrivateIp(meta::ListInterfaces()).has_value()) {
    GTEST_SKIP() << "the host has no usable IPv4 address";
  }
  Config c;
  FlagSet flags(kProgramName);
  RegisterFlags(flags, c);
  ASSERT_TRUE(
      flags.Parse({"-environment=dev", "-scope=private", "-regionId=r-1", "-namespace=ns", "-debug",
                   "-vpcId=vpc-7", "-startupMode=systemd", "-agent.mode=pod", "-data.file.size=4096"}));
  auto r = c.Init0();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // "dev" has no entry of its own: the "prod" one is selected, but "dev" is kept everywhere else.
  EXPECT_EQ(&tools::GetConstant(), &tools::Repositories().at("prod"));
  EXPECT_EQ(c.Environment, "dev");
  EXPECT_EQ(c.TransportConfig.Environment, "dev");
  EXPECT_EQ(c.DataFileSize, 4096);
  const meta::Meta& info = meta::Info();
  EXPECT_EQ(info.Scope, "private");
  EXPECT_EQ(info.RegionId, "r-1");
  EXPECT_EQ(info.Namespace, "ns");
  EXPECT_TRUE(info.Debugging);
  EXPECT_EQ(info.VpcId, "vpc-7");
  EXPECT_EQ(info.Env, "dev");
  EXPECT_EQ(info.StartupMode, "systemd");
  EXPECT_EQ(info.AgentMode, "pod");

  // A refused metadata initialisation is returned and leaves the transport's copy alone.
  Config again;
  again.Environment = "test";
  EXPECT_FALSE(again.Init0().has_value());
  EXPECT_EQ(again.TransportConfig.Environment, "");
  EXPECT_EQ(meta::Info().Env, "dev");
}

TEST(ConfigDeathTest, CommandLineErrorExits2WithUsage) {
  // EXPECT_EXIT runs the call in a child process and matches its standard error, so the exit does
  // not end the test run. The usage heading repeats the first argument with its full path.
  EXPECT_EXIT((void)initConfig({"/opt/agent/kelvo", "-log.size=ten"}), ::testing::ExitedWithCode(2),
              "^invalid value \"ten\" for flag -log.size: parse error\nUsage of /opt/agent/kelvo:\n");
  // Asking for help also exits with 2, but the anchor requires the usage text to come first, with
  // no error line before it.
  EXPECT_EXIT((void)initConfig({"kelvo", "--help"}), ::testing::ExitedWithCode(2),
              "^Usage of kelvo:\n  -agent");
}

}  // namespace
}  // namespace ozmo::config
