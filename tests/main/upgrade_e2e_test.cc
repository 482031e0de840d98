// The agent program's self-upgrade against the development server: the command over plain TCP, the files
// from the object store over https with a test CA, and the start report of an upgraded agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "agent_process.h"
#include "devserver/server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "tools/file.h"

namespace ozmo::main {
namespace {

using namespace testsupport;
using nlohmann::json;

// Collects the parameters of the upgrade callbacks that the server has written to its request log,
// oldest first. Tests poll this while the server may still be appending, so a line that does not
// parse as a whole JSON object is skipped instead of throwing; a later poll reads the file afresh
// and finds it complete.
std::vector<json> callbacks(const fs::path& out) {
  std::vector<json> found;
  std::istringstream in(readFile(out / "requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto r = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (r.is_object() && r["handler"] == "upgradeCallback") found.push_back(r["params"]);
  }
  return found;
}

class UpgradeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables left in the developer's environment could divert requests meant for the
    // local servers.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    // The server certificate is made for kelvo-cn-public.localhost, while the endpoint in Args()
    // is plain localhost. A change to the host name used for downloads has to be matched here, or
    // the TLS name check fails.
    pki_ = MakeTestPki(pki_dir_.path(), {"kelvo-cn-public.localhost"});
    server_ = std::make_unique<devserver::Server>(
        devserver::ServerOptions{.port = 0,
                                 .control_port = -1,
                                 .out_dir = out_.path(),
                                 .quiet = true,
                                 .objects_dir = objects_.path(),
                                 .objects_port = 0,
                                 .objects_tls_cert = pki_.server_cert_file,
                                 .objects_tls_key = pki_.server_key_file},
        server_log_);
    ASSERT_TRUE(server_->Start());
  }

  // Needs a running server: both ports are requested as 0, so the real numbers are known after
  // Start().
  std::vector<std::string> Args() const {
    return {"--transport.endpoint=127.0.0.1:" + std::to_string(server_->port()), "--transport.secure=false",
            "--environment=test",
            "--obz.endpoint=https://localhost:" + std::to_string(server_->objects_port()),
            "--transport.ca=" + pki_.ca_file};
  }

  // Members are destroyed in reverse order, so the server goes first, then the log stream it
  // writes to, and last the directories it serves from and records into. Keep server_ at the end.
  TempDir pki_dir_, out_, objects_, scratch_;
  TestPki pki_;
  std::ostringstream server_log_;
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(UpgradeProgram, DownloadsChecksAndRunsTheScriptWithItsWords) {
  const std::string version = "1.6.0 rc";
  const fs::path release = fs::path(objects_.path()) / "agent" / "test" / version;
  fs::create_directories(release);
  const std::string args_file = scratch_.Join("args");
  // Written aside and moved into place: the file appears only once it is whole.
  std::ofstream(release / "veyraozmoctl.sh")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file << ".part'\nmv '" << args_file << ".part' '"
      << args_file << "'\n";
  std::ofstream(release / "veyrakelvo") << "the new program\n";
  const std::string md5 = *tools::Md5sum((release / "veyrakelvo").string());

  Agent agent(Args());
  ASSERT_TRUE(Eventually([&] { return !callbacks(out_.path()).empty(); })) << agent.Stderr();
  auto reply = server_->CallAgent("upgrade", {{"version", version}, {"md5", md5}}, "", kWait);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(json::parse(*reply)["Result"]["message"], "start upgrade") << *reply;

  ASSERT_TRUE(Eventually([&] { return fs::exists(args_file); })) << agent.Log();
  EXPECT_EQ(readFile(args_file),
            "upgrade\n-v\n" + version +
                "\n-m\nupgrade\n-r\ncn-quorra\n-n\ndefault\n-e\ntest\n-s\npublic\n-a\nhost\n");
  EXPECT_EQ(readFile(agent.Dir() / version / "kelvo"), "the new program\n");
  EXPECT_EQ(readFile(agent.Dir() / ".upgrade"), "1.5.0," + version);
  EXPECT_TRUE(fs::exists(agent.Dir() / ".lock"));

  reply = server_->CallAgent("upgrade", {{"version", "1.7.0"}, {"md5", md5}}, "", kWait);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(json::parse(*reply)["Result"]["message"], "illegal status, may be upgrading");
}

TEST_F(UpgradeProgram, UpgradedAgentReportsTheVersionsOfTheVersionFile) {
  std::vector<std::string> args = Args();
  args.push_back("--startup.mode=upgrade");
  const fs::path dir = scratch_.Join("installed");  // Removed with scratch_.
  fs::create_directories(dir);
  // Written before the agent starts in this directory, since the start report takes its oldVersion
  // and newVersion from it: "1.4.0,1.5.0" gives 1.4.0 and 1.5.0.
  std::ofstream(dir / ".upgrade") << "1.4.0,1.5.0";
  Agent agent(args, dir);
  ASSERT_TRUE(Eventually([&] { return !callbacks(out_.path()).empty(); })) << agent.Stderr();
  EXPECT_EQ(callbacks(out_.path()).front(), (json{{"status", "1"},
                                                  {"oldVersion", "1.4.0"},
                                                  {"newVersion", "1.5.0"},
                                                  {"currVersion", "1.5.0"},
                                                  {"message", "kelvo start report"},
                                                  {"type", "OZMO_AGENT"}}));
}

}  // namespace
}  // namespace ozmo::main
