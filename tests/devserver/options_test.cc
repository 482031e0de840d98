/*
 * Checks how a list of arguments becomes an Invocation: serve, help, or a command for a running
 * server, with the settings that go with it. ParseCommandLine returns a result that tests false on
 * a mistake and then holds an error text, so the tests assert the result before they read through
 * it. The first tests cover accepted input, from serve flags to commands, fault verbs and
 * readings; a table of refused input follows, and the last test holds the usage text to the same
 * names and default ports. The lists start at the first real argument, without a program name.
 */
#include "devserver/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmo::devserver {
namespace {

using Kind = Invocation::Kind;

// With no arguments at all the kind is kServe, so the word "serve" may be left out. The defaults
// are pinned one by one here because other tests and the usage text depend on the same numbers.
TEST(ParseCommandLine, ServesWithDefaultsOrFlags) {
  auto plain = ParseCommandLine({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, Kind::kServe);
  EXPECT_EQ(plain->server.host, "127.0.0.1");
  EXPECT_EQ(plain->server.port, 19528);
  EXPECT_EQ(plain->server.control_port, 19529);
  EXPECT_EQ(plain->server.out_dir, "devserver-out");
  EXPECT_FALSE(plain->server.quiet);
  EXPECT_EQ(plain->server.max_connections, 64u);
  EXPECT_TRUE(plain->server.tls_cert.empty());

  // One call mixes the accepted spellings: a value as the next argument or after "=", and a flag
  // with one dash or two, as in "-control-port 7". Port 0 must come through as 0 and not fall back
  // to 19528.
  auto all = ParseCommandLine({"serve", "--addr", "0.0.0.0", "--port=0", "-control-port", "7", "--out", "x",
                               "--quiet", "--tls-cert", "c.pem", "--tls-key=k.pem", "--max-connections=500"});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->kind, Kind::kServe);
  EXPECT_EQ(all->server.host, "0.0.0.0");
  EXPECT_EQ(all->server.port, 0);
  EXPECT_EQ(all->server.control_port, 7);
  EXPECT_EQ(all->server.out_dir, "x");
  EXPECT_TRUE(all->server.quiet);
  EXPECT_EQ(all->server.max_connections, 500u);
  EXPECT_EQ(all->server.tls_cert, "c.pem");
  EXPECT_EQ(all->server.tls_key, "k.pem");

  // For web_port, as for control_port under --no-control below, -1 means off. That leaves 0 free
  // as a port value, so a test for "on" must compare with -1 and not with zero.
  EXPECT_EQ(plain->server.web_port, -1) << "the web view is off unless asked for";
  // --web takes the default port; --web-port sets one (and turns the view on) in either order.
  const std::vector<std::pair<std::vector<std::string>, int>> web = {{{"--web"}, 19531},
                                                                     {{"--web-port", "0"}, 0},
                                                                     {{"--web-port=8080", "--web"}, 8080},
                                                                     {{"--web", "--web-port=9"}, 9}};
  // The third row is the one that depends on order: --web comes after --web-port=8080 and must
  // keep 8080, so it may fill in 19531 only while no port has been set.
  for (const auto& [args, port] : web) {
    auto inv = ParseCommandLine(args);
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->server.web_port, port) << args[0];
  }

  auto no_control = ParseCommandLine({"--no-control"});
  ASSERT_TRUE(no_control);
  EXPECT_EQ(no_control->server.control_port, -1);

  // Help wins over whatever was read before it: {"--port", "1", "-h"} asks for help and does not
  // serve on port 1, and {"ping", "--help"} sends no ping.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"ping", "--help"}, {"--port", "1", "-h"}}) {
    auto help = ParseCommandLine(args);
    ASSERT_TRUE(help);
    EXPECT_EQ(help->kind, Kind::kHelp);
  }
}

TEST(ParseCommandLine, Commands) {
  struct Case {
    std::vector<std::string> args;
    std::string handler;
    StringMap params;
  };
  // Params are compared as whole maps, so an extra key fails as well as a missing one. "k=v=w" is
  // split at its first "=", which gives k the value "v=w", and "e=" gives an empty value. After
  // "--" nothing is read as a flag, which lets "-name" be a service name. Without a fourth word,
  // upgrade fills in the type OZMO_AGENT.
  const std::vector<Case> cases = {
      {{"ping"}, "ping", {}},
      {{"switch", "start", "collector.sar"}, "switch", {{"cmd", "start"}, {"name", "collector.sar"}}},
      {{"switch", "stop", "_all"}, "switch", {{"cmd", "stop"}, {"name", "_all"}}},
      {{"upgrade", "1.6.0", "abc"},
       "upgrade",
       {{"version", "1.6.0"}, {"md5", "abc"}, {"type", "OZMO_AGENT"}}},
      {{"upgrade", "1.6.0", "abc", "OTHER"},
       "upgrade",
       {{"version", "1.6.0"}, {"md5", "abc"}, {"type", "OTHER"}}},
      {{"call", "x", "k=v=w", "e="}, "x", {{"k", "v=w"}, {"e", ""}}},
      {{"--", "switch", "stop", "-name"}, "switch", {{"cmd", "stop"}, {"name", "-name"}}},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    ASSERT_TRUE(inv) << c.args[0] << ": " << inv.error().text();
    EXPECT_EQ(inv->kind, Kind::kCommand);
    EXPECT_EQ(inv->command.handler, c.handler);
    EXPECT_EQ(inv->command.params, c.params);
    // No row sets these flags, so both values are defaults. 19529 is also the server's default
    // control port: a bare command must find a server started without flags.
    EXPECT_EQ(inv->control_port, 19529);
    EXPECT_EQ(inv->command.timeout, std::chrono::seconds(10));
  }
  // Flags are accepted before and after the command word. The port lands in
  // Invocation::control_port, the one to dial, and not in server.control_port, the one to listen
  // on.
  auto flagged = ParseCommandLine({"--cid", "dev-1", "ping", "--timeout=2s", "--control-port", "2000"});
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->command.cid, "dev-1");
  EXPECT_EQ(flagged->command.timeout, std::chrono::seconds(2));
  EXPECT_EQ(flagged->control_port, 2000);
  auto status = ParseCommandLine({"status"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->command.get, "/status");
  // A bare number counts as seconds, so "7" and "7s" both give 7000 ms; only the "ms" suffix
  // changes the scale.
  for (auto [text, ms] :
       std::vector<std::pair<std::string, int>>{{"7", 7000}, {"7s", 7000}, {"250ms", 250}}) {
    auto t = ParseCommandLine({"ping", "--timeout", text});
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->command.timeout, std::chrono::milliseconds(ms)) << text;
  }
}

TEST(ParseCommandLine, FaultVerbsAndReadings) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json fault;
  };
  // Handlers come out sorted, whatever order they were typed in: "sarLog networkLog" is expected
  // as networkLog, sarLog. A drop without a number has count 0, and in "3 connect" the number is
  // taken as the count before handlers are read. The empty lists are spelled json::array() because
  // bare braces would not make an empty array.
  const std::vector<Case> cases = {
      {{"refuse"}, {{"fault", "refuse"}, {"handlers", nlohmann::json::array()}}},
      {{"hold", "sarLog", "networkLog"}, {{"fault", "hold"}, {"handlers", {"networkLog", "sarLog"}}}},
      {{"drop"}, {{"fault", "drop"}, {"handlers", nlohmann::json::array()}, {"count", 0}}},
      {{"drop", "3", "connect"}, {{"fault", "drop"}, {"handlers", {"connect"}}, {"count", 3}}},
      {{"delay", "1500"}, {{"fault", "delay"}, {"ms", 1500}}},
      {{"new-cid"}, {{"fault", "new-cid"}, {"on", true}}},
      {{"new-cid", "off"}, {{"fault", "new-cid"}, {"on", false}}},
      {{"normal"}, {{"fault", "normal"}}},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    ASSERT_TRUE(inv) << c.args[0] << ": " << inv.error().text();
    EXPECT_EQ(inv->kind, Kind::kCommand);
    EXPECT_TRUE(inv->command.set_fault) << c.args[0];
    EXPECT_EQ(FaultCommandJson(inv->command.fault), c.fault) << c.args[0];
  }
  // These two words only read from the server. They fill in a path to get and must leave set_fault
  // false, or a question about the faults would change them.
  for (const std::string verb : {"shipping", "faults"}) {
    auto inv = ParseCommandLine({verb});
    ASSERT_TRUE(inv) << verb;
    EXPECT_EQ(inv->command.get, "/" + verb);
    EXPECT_FALSE(inv->command.set_fault);
  }
}

TEST(ParseCommandLine, RefusesMistakes) {
  // Several rows sit just past a limit: 65536 for a port, 0 and 10001 for --max-connections.
  // "--control-port -2" shows that a flag takes the next argument as its value even if that starts
  // with a dash. Port 0 is fine for serving but refused for ping, which needs a real port to dial.
  // The timeout of twenty digits does not fit in 64 bits and must be refused, not wrapped round to
  // some small number.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000"}, "--port wants a port number"},
      {{"--port", "12x"}, "--port wants a port number"},
      {{"--control-port", "-2"}, "--control-port wants a port number"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--web=1"}, "--web takes no value"},
      {{"--web-port", "65536"}, "--web-port wants a port number"},
      {{"--out="}, "--out needs a directory"},
      {{"--max-connections", "0"}, "--max-connections wants a number from 1 to 10000"},
      {{"--max-connections", "10001"}, "--max-connections wants a number"},
      {{"--max-connections", "lots"}, "--max-connections wants a number"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"serve", "now"}, "serve takes no arguments"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"ping", "extra"}, "usage: ozmo-devserver ping"},
      {{"switch", "stop"}, "usage: ozmo-devserver switch"},
      {{"upgrade", "1.6.0"}, "usage: ozmo-devserver upgrade"},
      {{"call"}, "usage: ozmo-devserver call"},
      {{"call", "h", "novalue"}, "KEY=VALUE"},
      {{"call", "h", "=v"}, "KEY=VALUE"},
      {{"status", "x"}, "usage: ozmo-devserver status"},
      {{"shipping", "x"}, "usage: ozmo-devserver shipping"},
      {{"drop", "0"}, "usage: ozmo-devserver drop"},
      {{"delay"}, "usage: ozmo-devserver delay"},
      {{"--", "delay", "-5"}, "usage: ozmo-devserver delay"},
      {{"delay", "1s"}, "usage: ozmo-devserver delay"},
      {{"new-cid", "maybe"}, "usage: ozmo-devserver new-cid"},
      {{"normal", "now"}, "usage: ozmo-devserver normal"},
      {{"ping", "--control-port", "0"}, "commands need the server's --control-port"},
      {{"ping", "--timeout", "0"}, "--timeout wants a duration"},
      {{"ping", "--timeout", "5m"}, "--timeout wants a duration"},
      {{"ping", "--timeout", "601"}, "--timeout wants a duration"},
      {{"ping", "--timeout", "99999999999999999999"}, "--timeout wants a duration"},
  };
  for (const auto& [args, error] : cases) {
    auto inv = ParseCommandLine(args);
    ASSERT_FALSE(inv) << args[0];
    // Each expected string is only a part of the message, so wording around it may change; the
    // flag or command named in it may not.
    EXPECT_THAT(inv.error().text(), ::testing::HasSubstr(error)) << args[0];
  }
}

TEST(Usage, NamesEveryCommandAndFlag) {
  const std::string usage = Usage();
  // The three numbers are the default ports that the first test checks for serving, control and
  // the web view. A changed default therefore has to be changed in the usage text too.
  for (const char* word : {"ping",
                           "switch start|stop NAME",
                           "upgrade VERSION MD5",
                           "call HANDLER",
                           "status",
                           "shipping",
                           "refuse [HANDLER...]",
                           "hold",
                           "drop [N]",
                           "delay MS",
                           "new-cid",
                           "normal",
                           "faults",
                           "--addr",
                           "--port",
                           "--control-port",
                           "--no-control",
                           "--out",
                           "--tls-cert",
                           "--tls-key",
                           "--quiet",
                           "--web",
                           "--web-port",
                           "19531",
                           "--max-connections",
                           "--cid",
                           "--timeout",
                           "19528",
                           "19529"}) {
    EXPECT_THAT(usage, ::testing::HasSubstr(word));
  }
}

}  // namespace
}  // namespace ozmo::devserver
