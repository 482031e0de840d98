/*
 * Checks a metrics registry by writing out its exposition text and reading it back with a parser
 * from the test support code. Series are created on first use by name and labels, and may be
 * bumped from several threads at once. Because the other tests rely on that parser, the last test
 * checks that the parser itself turns down malformed text.
 */
#include "tools/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/prom_text.h"

namespace ozmo::tools::metrics {
namespace {

using testsupport::ParsePromText;

TEST(MetricsRegistryTest, ConcurrentBumpsAddUpAndTheTextParses) {
  Registry r;
  r.Describe("calls_total", Type::kCounter, "Calls.\nBy handler, with a \\ in the help.");
  r.Describe("temperature", Type::kGauge, "A gauge.");
  // The first description wins, so the type read back below is still counter.
  r.Describe("calls_total", Type::kGauge, "A second description is ignored.");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r] {
      // One series is looked up once and kept by reference, the other is looked up for every bump,
      // so both uses run against each other across the threads.
      Series& a = r.Get("calls_total", {{"handler", "sarLog"}});
      for (int i = 0; i < 1000; ++i) {
        a.Add();
        r.Get("calls_total", {{"handler", "odd \"name\"\\\n"}}).Add(2);
      }
    });
  }
  // Destroying the jthreads joins them, so the text is taken after the last bump.
  threads.clear();
  r.Get("temperature").Set(-1.5);
  r.Get("no help").Set(3);

  const std::string text = r.Exposition();
  const auto parsed = ParsePromText(text);
  ASSERT_EQ(parsed.error, "") << text;
  EXPECT_EQ(parsed.samples.at("calls_total{handler=\"sarLog\"}"), 4000);
  // Four threads add 2 a thousand times, which makes 8000. The quote, backslash and line feed of
  // the label value appear escaped.
  EXPECT_EQ(parsed.samples.at("calls_total{handler=\"odd \\\"name\\\"\\\\\\n\"}"), 8000);
  EXPECT_EQ(parsed.samples.at("temperature"), -1.5);
  // The space in the name has become an underscore, and a series that was never described is
  // reported as untyped.
  EXPECT_EQ(parsed.samples.at("no_help"), 3);
  EXPECT_EQ(parsed.types.at("calls_total"), "counter");
  EXPECT_EQ(parsed.types.at("no_help"), "untyped");
  EXPECT_NE(text.find("# HELP calls_total Calls.\\nBy handler, with a \\\\ in the help.\n"),
            std::string::npos)
      << text;
}

TEST(MetricsRegistryTest, InfoKeepsOnlyTheLatestValue) {
  Registry r;
  r.SetInfo("last_reason_info", "reason", "monitor exception[stop because of cpu], stop");
  r.SetInfo("last_reason_info", "reason", "recover[], start");
  const auto parsed = ParsePromText(r.Exposition());
  // Comparing the whole sample map also proves that the series of the first reason is gone, not
  // merely joined by a newer one.
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.samples,
            (std::map<std::string, double>{{"last_reason_info{reason=\"recover[], start\"}", 1}}));
}

TEST(MetricsRegistryTest, TheReaderRefusesWhatAScraperWould) {
  const char* bad[] = {
      "a 1",                           // No final line feed.
      "a{b=\"x} 1\n",                  // Unterminated value.
      "a{b=\"\\x\"} 1\n",              // Unknown escape.
      "a one\n",                       // Not a number.
      "a 1\nb 1\na 2\n",               // A family split in two.
      "a{b=\"1\"} 1\na{b=\"1\"} 2\n",  // The same series twice.
      "# TYPE a counter\n# TYPE a gauge\na 1\n",
      "9a 1\n",
  };
  for (const char* text : bad) EXPECT_NE(ParsePromText(text).error, "") << text;
  // Comments, blank lines, a timestamp after the value and the _sum and _count samples of a
  // summary are all valid.
  EXPECT_EQ(ParsePromText("# a comment\n# TYPE a summary\na_sum 1\na_count 2 1700000000\n\n").error, "");
}

}  // namespace
}  // namespace ozmo::tools::metrics
