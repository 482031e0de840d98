#include "gateway/tsutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ozmo::gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// 2024-03-05 01:38:09 UTC, 07:08:09 in the fixture's zone.
const system_clock::time_point kBase{std::chrono::seconds(1709602689)};

// Pins the local zone to +05:30 so dates are the same on every host.
class TimestampUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv runs, since changing the variable may invalidate the
    // pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // POSIX offsets count westwards, so -5:30 puts local time five and a half hours ahead of UTC.
    // tzset makes the C library pick up the change.
    setenv("TZ", "IST-5:30", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  TimestampUtil Marked() {
    TimestampUtil t([this] { return now_; });
    t.SetNeedMark(true);
    return t;
  }

  system_clock::time_point now_ = kBase;

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(TimestampUtilTest, MarkingOffRecordsNothing) {
  TimestampUtil t([this] { return now_; });
  t.Mark("client_call_gateway");
  EXPECT_TRUE(t.PerfMap().empty());
  EXPECT_TRUE(t.FirstMarkDate().empty());
  EXPECT_EQ(t.GetResult(), "do not need mark");
  EXPECT_EQ(t.GetResultV2(), "do not need mark");
}

TEST_F(TimestampUtilTest, CallResultShowsTheDurationUnderTheFinalMark) {
  now_ += nanoseconds(123456789);
  TimestampUtil t = Marked();
  t.SetOuterReqId("o-1");
  t.SetVpcId("vpc");
  t.SetProcessFlag("OZMO_AGENT");
  t.SetIp("10.0.0.1");
  t.Mark("client_call_gateway");
  now_ += milliseconds(250);
  t.SetReqId(7);
  t.Mark("after_call");
  EXPECT_EQ(t.GetResultV2(),
            "time statistics [reqId:7, outerReqId:o-1, vpcId:vpc, processFlag:OZMO_AGENT, ip:10.0.0.1, "
            "firstMark:2024-03-05 07:08:09.123, info:map[after_call:250 client_call_gateway:0]]");
}

TEST_F(TimestampUtilTest, ServedCallWithoutHandler) {
  TimestampUtil t = Marked();
  t.SetReqId(42);
  t.SetOuterReqId("srv-9");
  t.Mark("gateway_call_client");
  now_ += milliseconds(3);
  t.Mark("no_handler_exception");
  EXPECT_EQ(t.GetResult(),
            "time statistics [reqId:42, outerReqId:srv-9, firstMark:2024-03-05 07:08:09 +05, "
            "info:map[gateway_call_client:0 no_handler_exception:3]]");
}

TEST_F(TimestampUtilTest, MarkValuesAreWholeMillisecondsSincePreviousMark) {
  TimestampUtil t = Marked();
  t.Mark("a");
  now_ += std::chrono::microseconds(900);  // same millisecond
  t.Mark("b");
  now_ += std::chrono::microseconds(200);  // crosses into the next millisecond
  t.Mark("c");
  now_ += milliseconds(40);
  t.Mark("a");  // marked again: keeps only the latest value
  EXPECT_EQ(t.PerfMap(), (std::map<std::string, int64_t>{{"a", 40}, {"b", 0}, {"c", 1}}));
  // The first mark's date does not move with later marks.
  EXPECT_EQ(t.FirstMarkDate(), "2024-03-05 07:08:09 +05");
}

TEST_F(TimestampUtilTest, FirstMarkDateIsCutAt23Characters) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "2024-03-05 07:08:09 +05"},         {500000000, "2024-03-05 07:08:09.5 +"},
      {120000000, "2024-03-05 07:08:09.12 "}, {1000000, "2024-03-05 07:08:09.001"},
      {123456789, "2024-03-05 07:08:09.123"}, {999999999, "2024-03-05 07:08:09.999"},
  };
  for (const auto& [fraction_ns, want] : cases) {
    now_ = kBase + nanoseconds(fraction_ns);
    TimestampUtil t = Marked();
    t.Mark("x");
    EXPECT_EQ(t.FirstMarkDate(), want) << fraction_ns;
  }
  EXPECT_EQ(DefaultTimeText(kBase + milliseconds(500)), "2024-03-05 07:08:09.5 +0530 IST");
  EXPECT_EQ(DefaultTimeText(kBase), "2024-03-05 07:08:09 +0530 IST");
}

}  // namespace
}  // namespace ozmo::gateway
