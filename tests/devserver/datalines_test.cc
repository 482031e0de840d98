/*
 * Pins the text formats of three kinds of data line: system figures, processes and network
 * connections. Each kind has well-formed lines read back field by field and a list of damaged ones
 * that must be refused. Figures are split by bars, colons, commas and equals signs. The other two
 * put "@#" after the time, "@$" between fields and "@!" at the end of each process.
 */
#include "devserver/datalines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmo::devserver {
namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A key is the section, a dot and the figure, so "cpu:user=1.50" becomes cpu.user with 1.5.
// Partition and disk sections carry their name after "@" and may repeat, each item closed by "$".
// The expected pairs stand in key order, not in line order.
TEST(SarLine, FiguresAreNamedBySectionPartitionAndDisk) {
  auto s = ParseSarLine(
      "1797900060|cpu:user=1.50,sys=0.25|mem:util=40.5,total=1024|load:load1=0.5|"
      "traffic:bytin=10,bytout=20|partition@/:util=12.5$partition@/"
      "srv?x:util=3|io@sda:util=7$io@nvme0n1:util="
      "0.5$|");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->time, 1797900060);
  EXPECT_THAT(s->values,
              ElementsAre(Pair("cpu.sys", DoubleEq(0.25)), Pair("cpu.user", DoubleEq(1.5)),
                          Pair("io@nvme0n1.util", DoubleEq(0.5)), Pair("io@sda.util", DoubleEq(7)),
                          Pair("load.load1", DoubleEq(0.5)), Pair("mem.total", DoubleEq(1024)),
                          Pair("mem.util", DoubleEq(40.5)), Pair("partition@/.util", DoubleEq(12.5)),
                          Pair("partition@/srv?x.util", DoubleEq(3)), Pair("traffic.bytin", DoubleEq(10)),
                          Pair("traffic.bytout", DoubleEq(20))));
}

TEST(SarLine, FirstLineAfterStartHasAnEmptySection) {
  // Nothing between two bars is skipped, but the bar after the time is still required.
  auto s = ParseSarLine("1797900050||mem:util=40.5|");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_THAT(s->values, ElementsAre(Pair("mem.util", DoubleEq(40.5))));
}

TEST(SarLine, MalformedLinesFail) {
  // In order: no text, a time that is no number, no section, no value, a section without a colon,
  // letters after a number, an "@" without a disk name, a figure without a name.
  for (const char* line : {"", "x|mem:util=1|", "1797900050", "1797900050|mem:util=|", "1797900050|mem|",
                           "1797900050|mem:util=1x|", "1797900050|io@:util=1$|", "1797900050|cpu:=1|"}) {
    EXPECT_FALSE(ParseSarLine(line)) << line;
  }
}

TEST(ProcessLine, ReadsEveryField) {
  // A process has nine fields. The command line keeps its blanks, even the last one, and may be
  // empty, as for the second process.
  auto p = ParseProcessLine(
      "1797900060@#4242@$1@$1797900050@$app@$S@$1.50@$0.25@$/usr/bin/app -d @$app@!"
      "7@$0@$1797900000@$root@$I@$0.00@$0.00@$@$kworker/0:1@!");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->time, 1797900060);
  ASSERT_EQ(p->processes.size(), 2u);
  const ProcessRecord& a = p->processes[0];
  EXPECT_EQ(a.pid, 4242);
  EXPECT_EQ(a.ppid, 1);
  EXPECT_EQ(a.start, 1797900050);
  EXPECT_EQ(a.user, "app");
  EXPECT_EQ(a.state, "S");
  EXPECT_DOUBLE_EQ(a.cpu, 1.5);
  EXPECT_DOUBLE_EQ(a.mem, 0.25);
  EXPECT_EQ(a.cmdline, "/usr/bin/app -d ");
  EXPECT_EQ(a.comm, "app");
  EXPECT_EQ(p->processes[1].cmdline, "");
  EXPECT_EQ(p->processes[1].comm, "kworker/0:1");

  // A time with its "@#" and nothing behind it is a valid list of no processes; without the mark
  // the line fails.
  auto empty = ParseProcessLine("1797900060@#");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->processes.empty());
}

TEST(ProcessLine, MalformedLinesFail) {
  // The longer cases lack the closing "@!", have eight fields instead of nine, or hold words where
  // the pid and the cpu share must be numbers.
  for (const char* line :
       {"1797900060", "x@#", "1797900060@#4242@$1@$2@$u@$S@$1@$1@$cmd@$comm",
        "1797900060@#4242@$1@$2@$u@$S@$1@$1@$cmd@!", "1797900060@#x@$1@$2@$u@$S@$1@$1@$c@$c@!",
        "1797900060@#1@$1@$2@$u@$S@$busy@$1@$c@$c@!"}) {
    EXPECT_FALSE(ParseProcessLine(line)) << line;
  }
}

TEST(NetworkLine, ConnectionsByProcess) {
  // A connection is local address, local port, remote address, remote port and state, closed by
  // "@*". Bars divide the parts, so the colons of "::1" do no harm.
  auto n = ParseNetworkLine(
      "1797900060@#812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!"
      "900@$tcp@^10.0.0.5|40000|10.0.0.9|443|1@*::1|22|::|0|10@*@!");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->time, 1797900060);
  ASSERT_EQ(n->by_pid.size(), 2u);
  ASSERT_EQ(n->by_pid[812].size(), 1u);
  EXPECT_EQ(n->by_pid[812][0].local_ip, "127.0.0.1");
  EXPECT_EQ(n->by_pid[812][0].local_port, 631);
  EXPECT_EQ(n->by_pid[812][0].state, 10);
  ASSERT_EQ(n->by_pid[900].size(), 2u);
  EXPECT_EQ(n->by_pid[900][0].remote_ip, "10.0.0.9");
  EXPECT_EQ(n->by_pid[900][0].remote_port, 443);
  EXPECT_EQ(n->by_pid[900][1].local_ip, "::1");
}

TEST(NetworkLine, MalformedLinesFail) {
  // Refused are a missing "@#", a protocol other than tcp, a connection of four parts, one without
  // its "@*", and a port that is no number.
  for (const char* line : {"1797900060", "1797900060@#812@$udp@^1|2|3|4|1@*@!",
                           "1797900060@#812@$tcp@^127.0.0.1|631|0.0.0.0|0@*@!",
                           "1797900060@#812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@!",
                           "1797900060@#812@$tcp@^127.0.0.1|x|0.0.0.0|0|10@*@!"}) {
    auto n = ParseNetworkLine(line);
    EXPECT_FALSE(n) << line;
  }
  // The message has to quote the connection that failed, so it can be found in a long line.
  EXPECT_THAT(ParseNetworkLine("1797900060@#812@$tcp@^a|1|b|2@*@!").error().text(), HasSubstr("a|1|b|2"));
}

}  // namespace
}  // namespace ozmo::devserver
