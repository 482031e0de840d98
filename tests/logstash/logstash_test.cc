#include "logstash/logstash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "collector/common/writer.h"
#include "fake_invoker.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/base64.h"

namespace ozmo::logstash {
namespace {

using testsupport::Eventually;
using namespace std::chrono_literals;
using testing::FakeInvoker;

class LogstashTest : public ::testing::Test {
 protected:
  LogstashTest() {
    info_.SetCid("cid-1");
    options_.info = &info_;
    options_.index_path = dir_.Join(".log_index");
    options_.data_dir = dir_.path();
  }
  std::unique_ptr<Logstash> newService(Config config = DefaultConfig()) {
    return std::make_unique<Logstash>(config, invoker_, options_);
  }

  testsupport::TempDir dir_;
  meta::Meta info_;
  Options options_;
  FakeInvoker invoker_;
};

TEST_F(LogstashTest, RegisterChecksArgumentsInOrder) {
  auto s = newService();
  struct Case {
    std::string file, server, handler, did, error;
  } cases[] = {
      {"", "", "", "", "file name is empty"},
      {"f", "", "", "", "server name is empty"},
      {"f", "s", "", "", "handler name is empty"},
      {"f", "s", "h", "", "did name is empty"},
      {"f", "s", "h", "d", "register file monitor failed, illegal file name: f"},
      {dir_.Join("missing"), "s", "h", "d",
       "register file monitor failed, " + dir_.Join("missing") + " file dose not exists"},
  };
  testsupport::LogCapture logs;
  for (const auto& c : cases) {
    auto r = s->Register(0, c.file, c.server, c.handler, c.did);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Only the manager's refusals are logged.
  EXPECT_EQ(logs.Count("file to logstash err, "), 2u);
  EXPECT_TRUE(s->watcherManager().Watchers().empty());

  // The refused path was not stored: once it exists it registers.
  dir_.Write("missing", "x\n");
  auto r = s->Register(0, dir_.Join("missing"), "s", "h", "d");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST_F(LogstashTest, RegisterOncePerServerAndHandler) {
  auto s = newService();
  auto path = dir_.Write("default-sar", "a\nb\n");
  auto first = s->Register(0, path, "ozmo", "sarLog", "cid-1");
  ASSERT_TRUE(first.has_value() && *first);
  s->watcherManager().check();
  const int64_t offset = (*first)->watcher().lastOffset();
  ASSERT_EQ(offset, 4);

  testsupport::LogCapture logs(tools::log::Level::kDebug);
  auto again = s->Register(0, path, "ozmo", "sarLog", "cid-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
  EXPECT_EQ(s->watcherManager().Head(path), *first);
  EXPECT_EQ((*first)->watcher().lastOffset(), offset);

  // Under a second pair the path is registered again, and its new monitor takes the map.
  auto other = s->Register(0, path, "ozmo", "processLog", "cid-1");
  ASSERT_TRUE(other.has_value() && *other);
  EXPECT_EQ(s->watcherManager().Head(path), *other);
}

TEST_F(LogstashTest, Remove) {
  auto s = newService();
  auto path = dir_.Write("f", "a\n");
  auto m = *s->Register(0, path, "ozmo", "sarLog", "cid-1");
  s->Remove("ozmo", "nokey", path);  // No set for the key: the map is not touched.
  EXPECT_EQ(s->watcherManager().Head(path), m);
  ASSERT_TRUE(s->Register(0, dir_.Write("g", ""), "ozmo", "networkLog", "cid-1").has_value());
  s->Remove("ozmo", "networkLog", path);  // A set without the file still closes the file's monitors.
  EXPECT_EQ(s->watcherManager().Head(path), nullptr);
  EXPECT_EQ(m->state(), MonitorState::kClosed);
  // Registered again after removal: a new monitor from offset 0.
  auto again = s->Register(0, path, "ozmo", "networkLog", "cid-1");
  ASSERT_TRUE(again.has_value() && *again);

  s->RemoveAll("ozmo", "networkLog");
  EXPECT_TRUE(s->watcherManager().Watchers().empty());
}

// A did that does not resolve keeps its file, with one warning, at its committed offset, and shipping goes
// on from there once it resolves again; one registered under an earlier cid ships under the current one.
TEST_F(LogstashTest, DidResolution) {
  auto s = newService();
  auto kept = dir_.Write("default-sar", "a\n");
  auto held = dir_.Write("i9-network", "b\n");
  ASSERT_TRUE(s->Register(0, kept, "ozmo", "sarLog", "cid-1").has_value());
  ASSERT_TRUE(s->Register(0, held, "ozmo", "networkLog", "i-9").has_value());
  info_.StartRefresh();
  ASSERT_TRUE(info_.AddDid("i-9", "dev-9").has_value());
  info_.EndRefresh();
  s->watcherManager().check();
  ASSERT_EQ(invoker_.Lines().size(), 2u);

  info_.SetCid("cid-2");
  info_.StartRefresh();
  info_.EndRefresh();
  std::ofstream(held, std::ios::app) << "c\n";
  testsupport::LogCapture logs;
  for (int i = 0; i < 3; ++i) s->watcherManager().check();
  ASSERT_NE(s->watcherManager().Head(held), nullptr);
  EXPECT_EQ(logs.Count("Logstash " + held + " did i-9 does not resolve, shipping held at offset 2"), 1u)
      << logs.Text();

  info_.StartRefresh();
  ASSERT_TRUE(info_.AddDid("i-9", "dev-9").has_value());
  info_.EndRefresh();
  std::ofstream(kept, std::ios::app) << "d\n";
  s->watcherManager().check();
  auto lines = invoker_.Lines();
  EXPECT_EQ(std::set<std::string>(lines.begin() + 2, lines.end()), (std::set<std::string>{"c", "d"}));
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& sent : invoker_.Sent()) {
    if (sent.lines == std::vector<std::string>{"d"}) {
      EXPECT_EQ(sent.request.Headers.at("did"), "cid-2");
    }
  }
}

// Each push tick runs a check pass; stopping ends both tasks and writes the index once more, so a start
// after it sends nothing twice.
TEST_F(LogstashTest, StartStopAndRestart) {
  Config config = DefaultConfig();
  config.PushPeriod = 5ms;
  config.RecordOffsetPeriod = 1h;  // Only the stop writes the index.
  auto s = newService(config);
  auto path = dir_.Write("default-sar", "a\n");
  ASSERT_TRUE(s->Register(0, path, "ozmo", "sarLog", "cid-1").has_value());
  ASSERT_TRUE(s->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return invoker_.Lines().size() >= 1; }));
  ASSERT_EQ(invoker_.Lines().size(), 1u);
  ASSERT_TRUE(s->Stop().has_value());
  EXPECT_TRUE(s->IsStopped());
  std::ofstream(path, std::ios::app) << "b\n";
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(invoker_.Lines().size(), 1u) << "no pass after the stop";

  // Switched on again: shipping resumes.
  ASSERT_TRUE(s->Start().has_value());
  Eventually([&] { return invoker_.Lines().size() >= 2; });
  ASSERT_TRUE(s->Stop().has_value());

  // A new process: the index of the last stop is the whole truth.
  std::ofstream(path, std::ios::app) << "c\n";
  auto next = newService(config);
  ASSERT_TRUE(next->Start().has_value());
  Eventually([&] { return invoker_.Lines().size() >= 3; });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(next->Stop().has_value());
  EXPECT_EQ(invoker_.Lines(), (std::vector<std::string>{"a", "b", "c"}));
}

// Over a hundred rolls of each of the three data files, written by the collectors' writer: every line
// arrives once, in order, each ".1" read to its end before its new file.
TEST_F(LogstashTest, EveryLineOnceOverManyRolls) {
  auto s = newService();
  meta::Info().SetCid(info_.Cid());
  collector::common::BufferFileWriter writer(60);
  const char* const handlers[] = {"sarLog", "processLog", "networkLog"};
  std::map<std::string, std::vector<std::string>> written;
  for (int i = 0; i < 330; ++i) {  // 20-byte lines: a roll every third write, 110 rolls of each file.
    for (const char* h : handlers) {
      written[h].push_back(fmt::format("{:<10}{:09d}", h, i));
      writer.Write(dir_.Join(std::string("default-") + h), written[h].back(), s->registrar(), h);
    }
    s->watcherManager().check();
    if (i % 2 == 1) s->watcherManager().check();
  }
  for (int i = 0; i < 4; ++i) s->watcherManager().check();
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& r : invoker_.Sent()) {
    got[r.uri.HandlerName].insert(got[r.uri.HandlerName].end(), r.lines.begin(), r.lines.end());
  }
  EXPECT_EQ(got, written);
}

// A file new to a run is in the index before its writer's first line: a kill before the record task's
// next pass left it out, and the next run, knowing nothing of it, rolled it away unread.
TEST_F(LogstashTest, AWritersNewFileIsInTheIndexBeforeItsFirstLine) {
  Config config = DefaultConfig();
  config.RecordOffsetPeriod = 1h;
  meta::Info().SetCid(info_.Cid());
  const std::string path = dir_.Join("default-process");
  auto s = newService(config);
  ASSERT_TRUE(s->Start().has_value());
  collector::common::BufferFileWriter writer;
  writer.Write(path, "a", s->registrar(), "processLog");

  std::ifstream in(dir_.Join(".log_index"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "no index";
  auto index = DecodeIndex(*tools::Base64Decode(line));
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->Records.size(), 1u);
  EXPECT_EQ(index->Records[0].FileFullPath, path);
  EXPECT_EQ(index->Records[0].Offset, 0);
}

// The push and record tasks run while three collectors' writers append and register: every line arrives
// once and in order per file, and the index stays readable. Run under ThreadSanitizer for the values the
// record task reads without the monitors' locks.
TEST_F(LogstashTest, TasksAndWritersConcurrently) {
  Config config = DefaultConfig();
  config.PushPeriod = 1ms;
  config.RecordOffsetPeriod = 1ms;
  auto s = newService(config);
  ASSERT_TRUE(s->Start().has_value());
  meta::Info().SetCid(info_.Cid());
  const char* const handlers[] = {"sarLog", "processLog", "networkLog"};
  std::vector<std::vector<std::string>> written(3);
  {
    std::vector<std::jthread> writers;
    for (int h = 0; h < 3; ++h) {
      writers.emplace_back([&, h] {
        collector::common::BufferFileWriter writer;
        for (int i = 0; i < 200; ++i) {
          written[h].push_back(fmt::format("{}-{:06d}", handlers[h], i));
          writer.Write(dir_.Join(std::string("default-") + handlers[h]), written[h].back(), s->registrar(),
                       handlers[h]);
        }
      });
    }
  }
  auto by_handler = [&] {
    std::vector<std::vector<std::string>> got(3);
    for (const auto& r : invoker_.Sent()) {
      for (int h = 0; h < 3; ++h) {
        if (r.uri.HandlerName == handlers[h]) got[h].insert(got[h].end(), r.lines.begin(), r.lines.end());
      }
    }
    return got;
  };
  Eventually([&] { return by_handler() == written; });
  ASSERT_TRUE(s->Stop().has_value());
  EXPECT_EQ(by_handler(), written);

  std::ifstream in(dir_.Join(".log_index"));
  std::string line;
  std::getline(in, line);
  auto index = DecodeIndex(*tools::Base64Decode(line));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->Records.size(), 3u);
}

}  // namespace
}  // namespace ozmo::logstash
