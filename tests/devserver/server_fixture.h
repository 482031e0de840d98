// A development server on free loopback ports with its output in a fresh directory, for tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "devserver/server.h"
#include "support/temp_dir.h"

namespace ozmo::testsupport {

class ServerFixture : public ::testing::Test {
 protected:
  // Starts a server writing to dir_.path(); the previous one (if any) is stopped first and its printed
  // lines kept in printed_.
  void StartServer(devserver::ServerOptions options = {}) {
    StopServer();
    options.host = "127.0.0.1";
    options.port = 0;
    if (options.control_port != -1) options.control_port = 0;
    options.out_dir = dir_.path() + "/out";
    out_ = std::make_unique<std::ostringstream>();
    server_ = std::make_unique<devserver::Server>(options, *out_);
    auto ok = server_->Start();
    ASSERT_TRUE(ok) << ok.error().text();
  }

  // Stops the server; what it printed is then in printed_.
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    printed_ += out_->str();
    server_.reset();
  }

  void TearDown() override { StopServer(); }

  std::string OutPath(const std::string& name) const { return dir_.path() + "/out/" + name; }

  std::vector<std::string> FileLines(const std::string& name) const {
    std::ifstream in(OutPath(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<nlohmann::json> RequestRecords() const {
    std::vector<nlohmann::json> records;
    for (const auto& line : FileLines("requests.jsonl")) records.push_back(nlohmann::json::parse(line));
    return records;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<std::ostringstream> out_;
  std::unique_ptr<devserver::Server> server_;
  std::string printed_;
};

}  // namespace ozmo::testsupport
