/*
 * Checks fault injection in two separate halves: JSON text is read into a FaultCommand, and a
 * FaultSwitch turns the commands applied to it into a decision for each call. The switch holds one
 * mode at a time, while the delay and the new-cid setting stand beside it. Its counters record
 * what was done to calls and outlive a return to normal.
 */
#include "devserver/faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmo::devserver {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(ParseFaultCommand, ReadsEveryFaultAndRefusesMistakes) {
  auto drop = ParseFaultCommand(R"({"fault":"drop","handlers":["sarLog","connect"],"count":3})");
  ASSERT_TRUE(drop) << drop.error().text();
  EXPECT_EQ(drop->handlers, (std::set<std::string>{"sarLog", "connect"}));
  EXPECT_EQ(drop->count, 3);
  // What the client sends is what the endpoint reads.
  auto again = ParseFaultCommand(FaultCommandJson(*drop).dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(FaultCommandJson(*again), FaultCommandJson(*drop));
  auto off = ParseFaultCommand(R"({"fault":"new-cid","on":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->on);
  // Zero is a valid delay; it is leaving "ms" out that fails, as the table below shows.
  auto delay = ParseFaultCommand(R"({"fault":"delay","ms":0})");
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->ms, 0);

  // Numbers are not converted: 1.5 and the string "2" are refused, as are values out of range such
  // as -1 and 600001. Each message names the field at fault.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[]", "not a JSON object"},
      {"{", "not JSON"},
      {R"({})", "\"fault\" must be a string"},
      {R"({"fault":"explode"})", "unknown fault \"explode\""},
      {R"({"fault":"delay"})", "\"delay\" needs \"ms\""},
      {R"({"fault":"delay","ms":-1})", "\"ms\" must be a whole number"},
      {R"({"fault":"delay","ms":600001})", "\"ms\" must be a whole number"},
      {R"({"fault":"delay","ms":1.5})", "\"ms\" must be a whole number"},
      {R"({"fault":"drop","count":"2"})", "\"count\" must be a whole number"},
      {R"({"fault":"refuse","handlers":"sarLog"})", "array of names"},
      {R"({"fault":"refuse","handlers":[""]})", "array of names"},
      {R"({"fault":"normal","handlers":["sarLog"]})", "\"normal\" takes no handlers"},
      {R"({"fault":"new-cid","on":"yes"})", "\"on\" must be true or false"},
  };
  for (const auto& [body, error] : bad) {
    auto command = ParseFaultCommand(body);
    ASSERT_FALSE(command) << body;
    EXPECT_THAT(command.error().text(), HasSubstr(error)) << body;
  }
}

// Builds a command without the parser. A count of 0 sets no limit, and the other fields keep their
// defaults, so a delay needs its ms set afterwards.
FaultCommand Command(std::string fault, std::set<std::string> handlers = {}, int64_t count = 0) {
  FaultCommand c;
  c.fault = std::move(fault);
  c.handlers = std::move(handlers);
  c.count = count;
  return c;
}

TEST(FaultSwitch, ModesReplaceEachOtherAndTouchOnlyTheirHandlers) {
  FaultSwitch faults;
  EXPECT_EQ(faults.Decide("sarLog"), FaultAction::kServe);
  faults.Apply(Command("refuse", {"sarLog"}));
  EXPECT_EQ(faults.Decide("sarLog"), FaultAction::kRefuse);
  EXPECT_EQ(faults.Decide("heartbeat"), FaultAction::kServe);
  // The new mode replaces the old one together with its handler list, so sarLog is now held, not
  // refused.
  faults.Apply(Command("hold"));
  EXPECT_EQ(faults.Decide("sarLog"), FaultAction::kHold);
  EXPECT_EQ(faults.Decide("heartbeat"), FaultAction::kHold) << "no handlers: every call";

  FaultCommand delay = Command("delay");
  delay.ms = 250;
  faults.Apply(delay);
  faults.Apply(Command("new-cid"));
  EXPECT_EQ(faults.Decide("connect"), FaultAction::kHold) << "delay and new-cid leave the mode";
  // Taking the delay also counts it, which gives the single "delayed" below.
  EXPECT_EQ(faults.TakeDelay(), std::chrono::milliseconds(250));
  EXPECT_TRUE(faults.NewCid());
  json state = faults.State();
  EXPECT_EQ(state["mode"], "hold");
  EXPECT_EQ(state["refused"], 1);
  // The three are sarLog and heartbeat before the delay was set, and connect after it.
  EXPECT_EQ(state["held"], 3);
  EXPECT_EQ(state["delayed"], 1);

  // Just the change is checked, not its size, so nothing here depends on how generations are
  // numbered.
  const uint64_t generation = faults.Generation();
  faults.Apply(Command("normal"));
  EXPECT_NE(faults.Generation(), generation);
  EXPECT_EQ(faults.Decide("sarLog"), FaultAction::kServe);
  EXPECT_EQ(faults.TakeDelay(), std::chrono::milliseconds(0));
  EXPECT_FALSE(faults.NewCid());
  EXPECT_EQ(faults.State()["delayed"], 1) << "an answer on time is not counted";
}

TEST(FaultSwitch, ALimitedDropReturnsToServing) {
  FaultSwitch faults;
  // With two drops allowed, heartbeat leaves the count at 2, two sarLog calls bring it to 0, and
  // the third is served. The mode then falls back to normal by itself, and dropsLeft turns null
  // instead of staying 0.
  faults.Apply(Command("drop", {"sarLog"}, 2));
  EXPECT_EQ(faults.State()["dropsLeft"], 2);
  EXPECT_EQ(faults.Decide("heartbeat"), FaultAction::kServe) << "other handlers use up no drop";
  EXPECT_EQ(faults.Decide("sarLog"), FaultAction::kDrop);
  EXPECT_EQ(faults.Decide("sarLog"), FaultAction::kDrop);
  EXPECT_EQ(faults.Decide("sarLog"), FaultAction::kServe);
  json state = faults.State();
  EXPECT_EQ(state["mode"], "normal");
  EXPECT_EQ(state["dropped"], 2);
  EXPECT_TRUE(state["dropsLeft"].is_null());

  faults.Apply(Command("drop"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(faults.Decide("connect"), FaultAction::kDrop) << "without end";
}

}  // namespace
}  // namespace ozmo::devserver
