/*
 * Feeds raw shipped lines and call results to a ViewBook and checks the JSON it gives back for an
 * agent. Records go in through AddLines, under the name of their handler, or through AddCall;
 * SarJson, ProcessesJson and CallsJson read them out. Each test builds its own book, so no state
 * passes from one to the next.
 */
#include "devserver/view_book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ozmo::devserver {
namespace {

using nlohmann::json;

// One group with one figure, which SarJson lists under the joined name `mem.util`; sar(1797900000,
// 2.5) gives "1797900000|mem:util=2.5|".
std::string sar(int64_t time, double util) { return fmt::format("{}|mem:util={}|", time, util); }

// Keeps the order of the points, so comparing the result checks the sorting as well as the
// content.
std::vector<int64_t> times(const json& doc) {
  std::vector<int64_t> out;
  for (const auto& p : doc["points"]) out.push_back(p["time"]);
  return out;
}

TEST(ViewBook, SarKeepsTheLastHourInTimeOrder) {
  ViewBook book;
  const int64_t t0 = 1797900000;
  book.AddLines("a", "sarLog", {sar(t0, 1), sar(t0 + 20, 3)});
  // A line shipped again late (a file sent anew) still lands in its place.
  book.AddLines("a", "sarLog", {sar(t0 + 10, 2)});
  EXPECT_EQ(times(book.SarJson("a", 0)), (std::vector<int64_t>{t0, t0 + 10, t0 + 20}));
  EXPECT_EQ(book.SarJson("a", 0)["points"][1]["values"]["mem.util"], 2.0);
  // The `since` bound is inclusive: the sample at exactly t0 + 10 is still given.
  EXPECT_EQ(times(book.SarJson("a", t0 + 10)), (std::vector<int64_t>{t0 + 10, t0 + 20}));

  // An hour after the first line, it goes; one exactly an hour old stays.
  book.AddLines("a", "sarLog", {sar(t0 + kSarWindowSeconds + 10, 4)});
  EXPECT_EQ(times(book.SarJson("a", 0)),
            (std::vector<int64_t>{t0 + 10, t0 + 20, t0 + kSarWindowSeconds + 10}));
  EXPECT_TRUE(book.SarJson("b", 0)["points"].empty()) << "agents are kept apart";
}

TEST(ViewBook, SarSamplesAreBounded) {
  ViewBook book;
  std::vector<std::string> lines;
  // Two lines a second for the whole hour: more than the bound, all inside the window.
  for (int64_t i = 0; i < 2 * kSarWindowSeconds; ++i) lines.push_back(sar(1797900000 + i / 2, 1));
  // Integer division puts two lines on each second, from +0 to +3599 for an hour of 3600, so none
  // is too old and only the count bound can drop samples.
  book.AddLines("a", "sarLog", lines);
  EXPECT_EQ(book.SarJson("a", 0)["points"].size(), kMaxSarSamples);
}

TEST(ViewBook, BadLinesAreCountedAndSkipped) {
  ViewBook book;
  book.AddLines("a", "sarLog", {"", "garbage", sar(1797900000, 1)});
  book.AddLines("a", "processLog", {"1797900000@#broken"});
  json doc = book.SarJson("a", 0);
  EXPECT_EQ(doc["points"].size(), 1u);
  // The two are "garbage" and the broken process line: the count is kept per agent across
  // handlers, and SarJson reports it.
  EXPECT_EQ(doc["skipped"], 2) << "an empty line is no record and no fault";
  EXPECT_THAT(doc["lastError"].get<std::string>(), ::testing::HasSubstr("does not end with"));
}

TEST(ViewBook, LatestProcessesCarryTheirConnections) {
  ViewBook book;
  book.AddLines("a", "processLog",
                {"1797900010@#1@$0@$1797900000@$root@$S@$0.00@$0.10@$/sbin/init @$init@!"
                 "812@$1@$1797900000@$lp@$S@$0.50@$1.00@$/usr/sbin/cupsd -l @$cupsd@!"});
  // An older line that arrives later does not replace the newer one.
  book.AddLines("a", "processLog", {"1797900000@#99@$1@$1797900000@$x@$S@$0@$0@$old @$old@!"});
  // The pid 812 ties this line to the cupsd process above; pid 1 is not named here and so ends up
  // with no connections.
  book.AddLines("a", "networkLog", {"1797900010@#812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!"});
  json doc = book.ProcessesJson("a");
  EXPECT_EQ(doc["time"], 1797900010);
  EXPECT_EQ(doc["networkTime"], 1797900010);
  ASSERT_EQ(doc["processes"].size(), 2u);
  EXPECT_EQ(doc["processes"][0]["pid"], 1);
  EXPECT_TRUE(doc["processes"][0]["connections"].empty());
  json cups = doc["processes"][1];
  // The blank before the separator is part of the command line and is kept as sent.
  EXPECT_EQ(cups["cmdline"], "/usr/sbin/cupsd -l ");
  EXPECT_EQ(cups["user"], "lp");
  EXPECT_EQ(cups["connections"], json::parse(R"([{"localIp":"127.0.0.1","localPort":631,"remoteIp":"0.0.0.0",
                                               "remotePort":0,"state":10}])"));
}

TEST(ViewBook, CallsNewestFirstAndBounded) {
  ViewBook book;
  book.AddCall("a", 1, "ping", {}, true, R"({"Code":200,"Success":true})");
  book.AddCall("a", 2, "switch", {{"cmd", "stop"}}, false, "no reply from the agent within 10 ms");
  json calls = book.CallsJson("a");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["handler"], "switch");
  EXPECT_EQ(calls[0]["ok"], false);
  EXPECT_EQ(calls[0]["answer"], "no reply from the agent within 10 ms");
  EXPECT_EQ(calls[0]["params"]["cmd"], "stop");
  EXPECT_EQ(calls[1]["answer"]["Success"], true) << "a JSON answer is given as JSON";
  // These take times 10 to 39; with the two earlier calls that is more than the bound, so the
  // oldest go and 39 leads the list.
  for (int i = 0; i < 30; ++i) book.AddCall("a", 10 + i, "ping", {}, true, "not json");
  calls = book.CallsJson("a");
  EXPECT_EQ(calls.size(), kMaxCalls);
  EXPECT_EQ(calls[0]["time"], 39);
  EXPECT_EQ(calls[0]["answer"], "not json");
}

}  // namespace
}  // namespace ozmo::devserver
