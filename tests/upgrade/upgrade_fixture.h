// The development server with its object store over HTTPS (a test CA made at set-up), an agent transport
// connected to it over plain TCP, and channels and an upgrade status of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "channel/bash/bash.h"
#include "channel/veyra/veyra.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/transport_fixture.h"
#include "tools/constant.h"
#include "upgrade/handler.h"
#include "upgrade/upgrade.h"

namespace ozmo::upgrade {

using testsupport::readFile;
using namespace std::chrono_literals;

class UpgradeFixture : public testsupport::ServerFixture {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    pki_ = testsupport::MakeTestPki(pki_dir_.path(), {tools::GetConstant().Bucket + "-cn-public.localhost"});
    devserver::ServerOptions options;
    options.quiet = true;
    options.control_port = -1;
    options.objects_dir = objects_.path();
    options.objects_port = 0;
    options.objects_tls_cert = pki_.server_cert_file;
    options.objects_tls_key = pki_.server_key_file;
    StartServer(options);
    channel::veyra::Options obz;
    obz.endpoint = "https://localhost:" + std::to_string(server_->objects_port());
    obz.ca_file = pki_.ca_file;
    ASSERT_TRUE(veyra_.Configure(obz));
    ASSERT_TRUE(veyra_.Start());
    ASSERT_TRUE(bash_.Start());
  }

  void TearDown() override {
    upgrade_.reset();
    agent_.reset();
    ServerFixture::TearDown();
  }

  // Connects an agent whose metadata `edit` may change first, and builds its upgrade service.
  template <class Edit>
  Upgrade& StartAgent(Edit edit, UpgradeOptions options = {}) {
    upgrade_.reset();
    agent_ = std::make_unique<testsupport::Agent>(server_->port());
    edit(agent_->info);
    auto started = agent_->transport->Start();
    EXPECT_TRUE(started) << started.error().text();
    if (options.dir.empty()) options.dir = agent_dir_.path();
    options.status = &status_;
    options.bash = &bash_;
    options.veyra = &veyra_;
    upgrade_ = Upgrade::New(*agent_->transport, options);
    return *upgrade_;
  }
  Upgrade& StartAgent(UpgradeOptions options = {}) {
    return StartAgent([](meta::Meta&) {}, options);
  }

  static UpgradeOptions Quick() {
    UpgradeOptions o;
    o.first_wait = 0ms;
    o.retry_wait = 10ms;
    return o;
  }

  // Puts an object of the upgrade to `version` into the store, as the release process would.
  void PutObject(const std::string& version, const std::string& name, const std::string& content) const {
    const auto dir = std::filesystem::path(objects_.path()) / "agent" / "test" / version;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
  }

  // A script that records its argument words, NUL-terminated, in args_file() and prints `output`.
  std::string RecordingScript(const std::string& output = "", int status = 0) const {
    // Written aside and renamed, so a reader that sees the file sees all of it.
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + args_file() + ".part'\nmv '" +
           args_file() + ".part' '" + args_file() + "'\nprintf '" + output + "'\nexit " +
           std::to_string(status) + "\n";
  }
  std::string args_file() const { return scratch_.Join("args.bin"); }
  std::vector<std::string> RecordedArgs() const {
    std::vector<std::string> out;
    const std::string text = readFile(args_file());
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\0', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // The "upgrade" command through the server, and the agent's Response document.
  nlohmann::json Command(const devserver::StringMap& params) {
    auto reply = server_->CallAgent(kUpgradeHandlerName, params, "", testsupport::kWait);
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }

  // The recorded calls of `handler`, in arrival order.
  std::vector<nlohmann::json> Records(const std::string& handler) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : FileLines("requests.jsonl")) {
      auto r = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (r.is_object() && r.value("handler", "") == handler) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits for the `n`th "upgradeCallback" and gives its params.
  nlohmann::json Callback(size_t n) const {
    EXPECT_TRUE(testsupport::Eventually([&] { return Records(kCallbackHandlerName).size() >= n; }));
    auto all = Records(kCallbackHandlerName);
    return all.size() >= n ? all[n - 1]["params"] : nlohmann::json();
  }

  testsupport::TempDir pki_dir_;
  testsupport::TempDir objects_;
  testsupport::TempDir agent_dir_;
  testsupport::TempDir scratch_;
  testsupport::TestPki pki_;
  channel::veyra::Channel veyra_;
  channel::bash::Channel bash_;
  UpgradeStatus status_;
  std::unique_ptr<testsupport::Agent> agent_;
  std::unique_ptr<Upgrade> upgrade_;
};

}  // namespace ozmo::upgrade
