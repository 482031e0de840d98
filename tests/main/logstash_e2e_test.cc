// Log shipping end to end: the agent's collectors write their data files, and the development server must
// receive every line once, in order, across a backlog, rolls, the service switch and restarts.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent_process.h"
#include "devserver/server.h"

namespace ozmo::main {
namespace {

using namespace testsupport;
using nlohmann::json;

const char* const kHandlers[] = {"sarLog", "processLog", "networkLog"};
const std::map<std::string, std::string> kDataFiles = {
    {"sarLog", "default-sar"}, {"processLog", "default-process"}, {"networkLog", "default-network"}};

// What the collectors wrote for `handler`: the rolled copy first, then the current file.
std::vector<std::string> written(const fs::path& agent_dir, const std::string& handler) {
  const fs::path file = agent_dir / "metric" / kDataFiles.at(handler);
  auto out = WholeLines(file.string() + ".1");
  auto current = WholeLines(file);
  out.insert(out.end(), current.begin(), current.end());
  return out;
}

std::vector<json> requestsFor(const fs::path& out, const std::string& handler) {
  std::vector<json> found;
  for (const std::string& line : WholeLines(out / "requests.jsonl")) {
    auto r = json::parse(line);
    if (r["handler"] == handler) found.push_back(std::move(r));
  }
  return found;
}

class ShippingTest : public ::testing::Test {
 protected:
  ShippingTest()
      : out_(fs::temp_directory_path() / ("ozmo-e2e-ship-" + std::to_string(::getpid()))),
        server_({.port = 0, .control_port = -1, .out_dir = out_.string(), .quiet = true}, server_log_) {
    fs::remove_all(out_);
  }
  ~ShippingTest() override {
    server_.Stop();
    fs::remove_all(out_);
  }
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::vector<std::string> flags(std::vector<std::string> extra = {}) {
    std::vector<std::string> f = {"--transport.endpoint=127.0.0.1:" + std::to_string(server_.port()),
                                  "--transport.secure=false", "--logstash.push.period=300ms",
                                  "--logstash.record.period=200ms"};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }
  std::vector<std::string> received(const std::string& handler) {
    return WholeLines(out_ / (handler + ".lines"));
  }
  // Waits until the server holds exactly the lines written so far, for every data file.
  bool allShipped(const fs::path& agent_dir, std::chrono::milliseconds limit = 30s) {
    return Eventually(
        [&] {
          for (const char* h : kHandlers) {
            if (received(h) != written(agent_dir, h)) return false;
          }
          return true;
        },
        limit);
  }
  std::string report(const fs::path& agent_dir) {
    std::string text;
    for (const char* h : kHandlers) {
      text +=
          fmt::format("{}: {} written, {} received\n", h, written(agent_dir, h).size(), received(h).size());
    }
    return text;
  }

  fs::path out_;
  std::ostringstream server_log_;
  devserver::Server server_;
};

// Every line of the three collectors arrives once, in order, under the host's cid with its count; a 500 KB
// backlog goes as three requests in one pass; the "logstash" switch stops and resumes shipping.
TEST_F(ShippingTest, EveryLineOnceWithBacklogAndSwitch) {
  const fs::path dir = Agent::NewDir();
  fs::create_directories(dir / "metric");
  {
    std::ofstream backlog(dir / "metric" / "default-sar");
    for (int i = 0; i < 500; ++i)
      backlog << fmt::format("{:0>998}", i) << "\n";  // 999 bytes with the line feed.
  }
  Agent agent(flags(), dir);
  ASSERT_TRUE(Eventually([&] { return written(dir, "sarLog").size() >= 502; }, 45s)) << agent.Stderr();
  ASSERT_TRUE(Eventually([&] { return !written(dir, "networkLog").empty(); }, 30s));
  ASSERT_TRUE(allShipped(dir)) << report(dir);

  auto sar = requestsFor(out_, "sarLog");
  ASSERT_GE(sar.size(), 4u);
  EXPECT_EQ(sar[0]["params"]["size"], "206");
  EXPECT_EQ(sar[1]["params"]["size"], "206");
  EXPECT_EQ(sar[2]["params"]["size"], "89");  // The rest of the backlog and the first sampled line.
  // One pass: all three before the next sampled line, ten seconds on, could be read.
  EXPECT_LT(sar[2]["time"].get<int64_t>() - sar[0]["time"].get<int64_t>(), 9);
  const std::string cid = requestsFor(out_, "connect").at(0)["cid"];
  for (const char* h : kHandlers) {
    for (const auto& r : requestsFor(out_, h)) {
      EXPECT_EQ(r["headers"]["did"], cid) << r.dump();
      EXPECT_EQ(r["params"]["size"],
                std::to_string(json::parse(r["params"]["msgs"].get<std::string>()).size()));
    }
  }

  // Switched off, nothing more is shipped while the collectors go on; switched on, the rest follows.
  auto stop = server_.CallAgent("switch", {{"cmd", "stop"}, {"name", "logstash"}}, cid, 20s);
  ASSERT_TRUE(stop) << stop.error().text();
  const size_t before = received("processLog").size();
  const size_t process_lines = written(dir, "processLog").size();
  ASSERT_TRUE(Eventually([&] { return written(dir, "processLog").size() > process_lines; }, 25s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(received("processLog").size(), before);
  auto start = server_.CallAgent("switch", {{"cmd", "start"}, {"name", "logstash"}}, cid, 20s);
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_TRUE(allShipped(dir)) << report(dir);
  // Ended first: a running agent still writes into the directory while it goes.
  agent.Signal(SIGKILL);
  agent.Wait();
  fs::remove_all(dir);
}

// Stopped with SIGTERM and started again: no line twice, none lost. Killed: none lost.
TEST_F(ShippingTest, RestartsLoseNothing) {
  const fs::path dir = Agent::NewDir();
  {
    Agent first(flags(), dir);
    ASSERT_TRUE(
        Eventually([&] { return !received("sarLog").empty() && !received("processLog").empty(); }, 45s))
        << first.Stderr();
    ASSERT_TRUE(Eventually([&] { return first.CatchesStopSignals(); }));
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
  }
  {
    Agent second(flags(), dir);
    const size_t sar_lines = written(dir, "sarLog").size();
    ASSERT_TRUE(Eventually([&] { return written(dir, "sarLog").size() > sar_lines; }, 45s))
        << second.Stderr();
    ASSERT_TRUE(allShipped(dir)) << report(dir);
    // Killed mid-run: lines written after its last index write may come twice, none may be missing.
    std::this_thread::sleep_for(1500ms);
    second.Signal(SIGKILL);
    second.Wait();
  }
  Agent third(flags(), dir);
  const size_t sar_lines = written(dir, "sarLog").size();
  ASSERT_TRUE(Eventually([&] { return written(dir, "sarLog").size() > sar_lines; }, 45s)) << third.Stderr();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const char* h : kHandlers) {
          auto got = received(h);
          got.erase(std::unique(got.begin(), got.end()), got.end());  // A repeat comes right after itself.
          if (got != written(dir, h)) return false;
        }
        return true;
      },
      30s))
      << report(dir);
  third.Signal(SIGKILL);
  third.Wait();
  fs::remove_all(dir);
}

// A data file rolled at every write: each rolled copy is read to its end before its new file.
TEST_F(ShippingTest, EveryLineOnceWhenEveryWriteRolls) {
  const fs::path dir = Agent::NewDir();
  Agent agent(flags({"--data.file.size=1"}), dir);
  ASSERT_TRUE(Eventually([&] { return received("sarLog").size() >= 3; }, 50s)) << agent.Stderr();
  // Only the last two lines are still on disk (".1" and the current file); they end what arrived.
  ASSERT_TRUE(Eventually([&] {
    for (const char* h : kHandlers) {
      auto got = received(h);
      auto kept = written(dir, h);
      if (got.size() < kept.size() || !std::equal(kept.begin(), kept.end(), got.end() - kept.size()))
        return false;
    }
    return true;
  })) << report(dir);
  for (const char* h : kHandlers) {
    auto got = received(h);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << h << ": a line came twice";
  }
  auto sar = received("sarLog");
  for (size_t i = 1; i < sar.size(); ++i) EXPECT_LT(sar[i - 1], sar[i]) << "in the order written";
  agent.Signal(SIGKILL);
  agent.Wait();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ozmo::main
