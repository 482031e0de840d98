// The agent's data files shipped to the development server while the server misbehaves: it refuses
// service, does not answer, answers too late, is down for a while, or hands out a new cid on every
// handshake. Each case runs the real agent with short shipping periods and checks the server's lines
// files against the data files the agent wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>

#include "devserver/server.h"
#include "main/agent_process.h"
#include "support/temp_dir.h"

namespace ozmo::e2e {
namespace {

using namespace testsupport;
using nlohmann::json;

// Each collector's data file beside the program, and the handler its lines go to.
const std::map<std::string, std::string> kDataFiles = {
    {"default-sar", "sarLog"}, {"default-process", "processLog"}, {"default-network", "networkLog"}};
const std::vector<std::string> kLogHandlers = {"sarLog", "processLog", "networkLog"};

// The collectors write every 10 s; one fault case waits for a few of their lines.
constexpr auto kLineWait = 40s;
// The start of the agent's warning for a report that failed.
constexpr std::string_view kReportFailed = "Report log message failed";

devserver::FaultCommand fault(std::string name, std::set<std::string> handlers = {}, int64_t count = 0) {
  devserver::FaultCommand c;
  c.fault = std::move(name);
  c.handlers = std::move(handlers);
  c.count = count;
  return c;
}

std::set<std::string> logHandlers() { return {kLogHandlers.begin(), kLogHandlers.end()}; }

class ShippingUnderFaults : public ::testing::Test {
 protected:
  // Data lines by handler.
  using Lines = std::map<std::string, std::vector<std::string>>;

  void SetUp() override { StartServer(0); }

  void TearDown() override {
    agent_.reset();
    if (server_) server_->Stop();
    if (!agent_dir_.empty()) fs::remove_all(agent_dir_);
  }

  // A server on `port` (0: a free one) writing to the test's output directory, which a restarted server
  // appends to.
  void StartServer(uint16_t port) {
    server_ = std::make_unique<devserver::Server>(
        devserver::ServerOptions{.port = port, .control_port = -1, .out_dir = out_.path(), .quiet = true},
        server_log_);
    auto ok = server_->Start();
    ASSERT_TRUE(ok) << ok.error().text();
    port_ = server_->port();
  }

  // An agent in a fresh directory, or in agent_dir_ when set (a restart: what the last one left stays).
  void StartAgent() {
    std::vector<std::string> args{"--transport.endpoint=127.0.0.1:" + std::to_string(port_),
                                  "--transport.secure=false", "--logstash.push.period=300ms",
                                  "--logstash.record.period=300ms", "--heartbeat.period=1h"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    agent_ = agent_dir_.empty() ? std::make_unique<Agent>(args) : std::make_unique<Agent>(args, agent_dir_);
  }

  // Adds to written_ the lines of the data files and their rolled copies not seen before; called often
  // enough to see every copy before a later roll replaces it.
  void Gather() {
    for (const auto& [file, handler] : kDataFiles) {
      for (const char* suffix : {".1", ""}) {
        for (auto& line : WholeLines(agent_->Dir() / "metric" / (file + suffix))) {
          if (seen_[handler].insert(line).second) written_[handler].push_back(line);
        }
      }
    }
  }

  // Waits until the data files hold lines not in written_ yet, gathering them.
  bool AwaitMoreWritten() {
    const size_t before = Count(written_);
    return Eventually(
        [&] {
          Gather();
          return Count(written_) > before;
        },
        kLineWait);
  }

  // When the server first took each line, in whole seconds, by handler.
  std::map<std::string, std::map<std::string, int64_t>> FirstTaken() const {
    std::map<std::string, std::map<std::string, int64_t>> first;
    for (const auto& line : WholeLines(fs::path(out_.path()) / "requests.jsonl")) {
      json r = json::parse(line);
      if (logHandlers().count(r["handler"]) == 0 || r.contains("fault") || r.value("success", false) == false)
        continue;
      for (const auto& m : json::parse(r["params"]["msgs"].get<std::string>()))
        first[r["handler"]].emplace(m.get<std::string>(), r["time"].get<int64_t>());
    }
    return first;
  }

  // Three restarts of the agent by `sig` while the server hands out a new cid on every handshake and
  // every write rolls its data file: every line arrives, once; after a kill, only a line the server first
  // took just before it may come again (the index is written every 300 ms). Gives the signal times.
  void RestartThreeTimesUnderNewCids(int sig) {
    agent_dir_ = Agent::NewDir();
    server_->SetFault(fault("new-cid"));
    StartShipping({"--data.file.size=1"});
    Gather();
    std::vector<int64_t> signalled;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(AwaitMoreWritten()) << agent_->Log();
      ASSERT_TRUE(Eventually([&] { return agent_->CatchesStopSignals(); }, kLineWait));
      signalled.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
      agent_->Signal(sig);
      const int status = agent_->Wait();
      ASSERT_EQ(status, sig == SIGTERM ? 0 : 128 + SIGKILL) << agent_->Log();
      Gather();
      StartAgent();
    }
    ASSERT_TRUE(AwaitMoreWritten()) << agent_->Log();
    ExpectAllShipped(written_, 45s);
    std::set<std::string> dids;
    for (const auto& entry : server_->Shipping()) dids.insert(entry["did"]);
    EXPECT_GE(dids.size(), 4u) << server_->Shipping().dump();

    auto first = FirstTaken();
    for (const auto& [handler, list] : Repeated()) {
      for (const auto& line : list) {
        const int64_t at = first[handler][line];
        const bool just_before_a_kill =
            sig == SIGKILL && std::any_of(signalled.begin(), signalled.end(),
                                          [&](int64_t t) { return t >= at && t - at <= 3; });
        EXPECT_TRUE(just_before_a_kill)
            << handler << " line sent again, first taken at " << at << ": " << line;
      }
    }
  }

  // The complete lines of the three data files.
  Lines DataLines() const {
    Lines out;
    for (const auto& [file, handler] : kDataFiles) out[handler] = WholeLines(agent_->Dir() / "metric" / file);
    return out;
  }

  // What the server took, by handler, in arrival order.
  Lines Shipped() const {
    Lines out;
    for (const auto& handler : kLogHandlers)
      out[handler] = WholeLines(fs::path(out_.path()) / (handler + ".lines"));
    return out;
  }

  size_t Count(const Lines& lines) const {
    size_t n = 0;
    for (const auto& [handler, list] : lines) n += list.size();
    return n;
  }

  // The lines of `data` the server has not taken.
  Lines Missing(const Lines& data) const {
    Lines shipped = Shipped();
    Lines missing;
    for (const auto& [handler, list] : data) {
      const std::set<std::string> taken(shipped[handler].begin(), shipped[handler].end());
      for (const auto& line : list) {
        if (taken.count(line) == 0) missing[handler].push_back(line);
      }
    }
    return missing;
  }

  // Lines of pushes the server took and never answered, which the agent rightly sends again.
  Lines Unanswered() const {
    Lines out;
    for (const auto& handler : kLogHandlers)
      out[handler] = WholeLines(fs::path(out_.path()) / (handler + ".unanswered.lines"));
    return out;
  }

  // Repeated lines that were not in an unanswered push.
  Lines UnexplainedRepeats() const {
    Lines unanswered = Unanswered();
    Lines out;
    for (const auto& [handler, list] : Repeated()) {
      const std::set<std::string> sent_again(unanswered[handler].begin(), unanswered[handler].end());
      for (const auto& line : list) {
        if (sent_again.count(line) == 0) out[handler].push_back(line);
      }
    }
    return out;
  }

  // Lines the server took more than once.
  Lines Repeated() const {
    Lines repeated;
    for (const auto& [handler, list] : Shipped()) {
      std::set<std::string> seen;
      for (const auto& line : list) {
        if (!seen.insert(line).second) repeated[handler].push_back(line);
      }
    }
    return repeated;
  }

  // Waits until every line of `data` has reached the server.
  void ExpectAllShipped(const Lines& data, std::chrono::milliseconds wait = 30s) {
    EXPECT_TRUE(Eventually([&] { return Count(Missing(data)) == 0; }, wait))
        << "missing: " << json(Missing(data)).dump() << "\n"
        << agent_->Log();
  }

  // Starts the agent and waits until it ships: a line of each data file on the server.
  void StartShipping(std::vector<std::string> extra_args = {}) {
    extra_args_ = std::move(extra_args);
    StartAgent();
    ASSERT_TRUE(Eventually(
        [&] {
          Lines data = DataLines();
          for (const auto& [handler, list] : data) {
            if (list.empty()) return false;
          }
          return Count(Missing(data)) == 0;
        },
        kLineWait))
        << agent_->Stderr() << agent_->Log();
  }

  // How many reports the agent has logged as failed, refused ones included.
  size_t FailedReports() const {
    const std::string log = agent_->Log();
    size_t n = 0;
    for (size_t at = log.find(kReportFailed); at != std::string::npos; at = log.find(kReportFailed, at + 1))
      ++n;
    return n;
  }

  // Waits until the agent has logged more failed reports than `n`: a whole report, the gateway's second
  // attempt included, met the fault.
  bool AwaitFailedReport(size_t n) {
    return Eventually([&] { return FailedReports() > n; }, kLineWait);
  }

  // Waits until the data files hold more than `n` lines.
  bool AwaitMoreLinesThan(size_t n) {
    return Eventually([&] { return Count(DataLines()) > n; }, kLineWait);
  }

  // The log pushes the fault switch turned away (held, dropped or refused), by the requests file.
  std::vector<json> FaultedPushes() const {
    std::vector<json> found;
    for (const auto& line : WholeLines(fs::path(out_.path()) / "requests.jsonl")) {
      json r = json::parse(line);
      if (r.contains("fault") && logHandlers().count(r["handler"]) > 0) found.push_back(r);
    }
    return found;
  }

  std::vector<std::string> extra_args_;  // Given to the agent after the common ones.
  fs::path agent_dir_;                   // Empty: each agent in a fresh directory.
  Lines written_;                        // Gather's lines, in the order first seen.
  std::map<std::string, std::set<std::string>> seen_;
  TempDir out_;
  std::ostringstream server_log_;
  std::unique_ptr<devserver::Server> server_;
  uint16_t port_ = 0;
  std::unique_ptr<Agent> agent_;
};

TEST_F(ShippingUnderFaults, ServerNotAnsweringLosesNoLine) {
  StartShipping();
  const size_t failed = FailedReports();
  server_->SetFault(fault("hold", logHandlers()));
  ASSERT_TRUE(AwaitFailedReport(failed)) << agent_->Log();
  EXPECT_FALSE(FaultedPushes().empty());
  server_->SetFault(fault("normal"));
  ExpectAllShipped(DataLines());
  EXPECT_EQ(Count(Repeated()), 0u) << json(Repeated()).dump();
}

// Every write rolls its data file, and the server holds every push for more than two writes of each
// file: the writer must keep a ".1" copy whose lines were not sent rather than roll over it.
TEST_F(ShippingUnderFaults, ServerNotAnsweringWhileEveryWriteRollsLosesNoLine) {
  StartShipping({"--data.file.size=1"});
  Gather();
  std::map<std::string, size_t> before;
  for (const auto& [handler, list] : written_) before[handler] = list.size();
  server_->SetFault(fault("hold", logHandlers()));
  const bool three_each = Eventually(
      [&] {
        Gather();
        for (const auto& [handler, n] : before) {
          if (written_[handler].size() < n + 3) return false;
        }
        return true;
      },
      60s);
  ASSERT_TRUE(three_each) << json(written_).dump() << agent_->Log();
  EXPECT_FALSE(FaultedPushes().empty());
  server_->SetFault(fault("normal"));
  ExpectAllShipped(written_, 45s);
  EXPECT_EQ(Count(Repeated()), 0u) << json(Repeated()).dump();
  EXPECT_NE(agent_->Log().find("roll deferred"), std::string::npos) << agent_->Log();
}

TEST_F(ShippingUnderFaults, ServerRefusingServiceLosesNoLine) {
  StartShipping();
  // Every call, the handshakes of the agent's new connections included, ends its connection.
  const size_t failed = FailedReports();
  server_->SetFault(fault("drop"));
  ASSERT_TRUE(AwaitFailedReport(failed)) << agent_->Log();
  EXPECT_FALSE(FaultedPushes().empty());
  server_->SetFault(fault("normal"));
  ExpectAllShipped(DataLines());
  EXPECT_EQ(Count(Repeated()), 0u) << json(Repeated()).dump();
}

TEST_F(ShippingUnderFaults, ServerAnsweringTooLateLosesNoLine) {
  StartShipping();
  devserver::FaultCommand late = fault("delay");
  late.ms = 4000;  // Beyond the agent's 3-second wait for a reply.
  server_->SetFault(late);
  ASSERT_TRUE(Eventually([&] { return server_->Faults()["delayed"] >= 1; }, kLineWait)) << agent_->Log();
  // The server took the lines before its late answer; the agent, which heard nothing in time, sends
  // them again rather than counting them as done.
  EXPECT_TRUE(Eventually([&] { return Count(Repeated()) > 0; }, kLineWait)) << agent_->Log();
  server_->SetFault(fault("normal"));
  ExpectAllShipped(DataLines());
}

TEST_F(ShippingUnderFaults, ServerDownForAWhileLosesNoLine) {
  StartShipping();
  const size_t failed = FailedReports();
  server_->Stop();
  server_.reset();
  // A line written while the server is away, and the agent's failed attempt to send it.
  ASSERT_TRUE(AwaitFailedReport(failed)) << agent_->Log();
  StartServer(port_);
  ExpectAllShipped(DataLines(), 45s);
  // A push the stopping server took but did not answer goes again; nothing else does.
  EXPECT_EQ(Count(UnexplainedRepeats()), 0u)
      << json(UnexplainedRepeats()).dump() << "\nunanswered: " << json(Unanswered()).dump();
}

TEST_F(ShippingUnderFaults, RefusedPushesAreSkippedAndNothingElse) {
  StartShipping();
  server_->SetFault(fault("refuse", {"sarLog"}));
  ASSERT_TRUE(Eventually([&] { return !FaultedPushes().empty(); }, kLineWait)) << agent_->Log();
  server_->SetFault(fault("normal"));
  // A refused batch is given up, so the lines after it arrive and those in it do not.
  std::set<std::string> refused;
  for (const auto& push : FaultedPushes()) {
    for (const auto& line : json::parse(push["params"]["msgs"].get<std::string>())) refused.insert(line);
  }
  ASSERT_FALSE(refused.empty());
  ASSERT_TRUE(AwaitMoreLinesThan(Count(DataLines())));
  Lines data = DataLines();
  ASSERT_TRUE(Eventually(
      [&] {
        Lines missing = Missing(data);
        return missing["sarLog"].size() == refused.size() && Count(missing) == refused.size();
      },
      30s))
      << json(Missing(data)).dump();
  Lines missing = Missing(data);
  for (const auto& line : missing["sarLog"]) EXPECT_EQ(refused.count(line), 1u) << line;
  EXPECT_NE(agent_->Log().find("skip offset"), std::string::npos);
}

TEST_F(ShippingUnderFaults, NewCidOnEveryHandshakeAndDroppedConnectionsShipNothingAgain) {
  StartShipping();
  server_->SetFault(fault("new-cid"));
  server_->SetFault(fault("drop", logHandlers(), 3));
  ASSERT_TRUE(Eventually([&] { return server_->Faults()["mode"] == "normal"; }, kLineWait)) << agent_->Log();
  ExpectAllShipped(DataLines());
  // The pushes after the last handshake carry the cid it gave, on the files registered before it.
  auto pushed_under_current_cid = [&] {
    const json agent_status = server_->Status()["agents"][0];
    if (agent_status["givenCid"] == agent_status["cid"]) return false;
    for (const auto& entry : server_->Shipping()) {
      if (entry["did"] == agent_status["givenCid"]) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(pushed_under_current_cid, kLineWait)) << server_->Status().dump();
  ExpectAllShipped(DataLines());
  // A file shipped again from offset 0 shows as repeated lines.
  EXPECT_EQ(Count(Repeated()), 0u) << json(Repeated()).dump();
}

TEST_F(ShippingUnderFaults, SigtermRestartsUnderANewCidPerHandshakeSendEveryLineOnce) {
  RestartThreeTimesUnderNewCids(SIGTERM);
}

TEST_F(ShippingUnderFaults, SigkillRestartsUnderANewCidPerHandshakeLoseNoLine) {
  RestartThreeTimesUnderNewCids(SIGKILL);
}

}  // namespace
}  // namespace ozmo::e2e
