/*
 * Checks how the agent picks its private IPv4 address, fills its process-wide record of host
 * facts, and maps instance ids to data ids. The address tests mostly feed hand-built interfaces,
 * so their results do not depend on the machine, while the interface list, host facts and Init
 * tests read the real host. The mapping tests each own a Meta, rebuild its table with
 * StartRefresh, AddDid and EndRefresh, and look ids up between those steps to pin down when a
 * change becomes visible. Init fills a record shared by the whole process, so its test allows for
 * one that is already filled.
 */
#include "meta/meta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "tools/log.h"

namespace ozmo::meta {
namespace {

using testsupport::LogCapture;

namespace log = ozmo::tools::log;
using Addr = NetInterface::Address;

// Builds an interface whose address listing succeeded. An empty string in `ips` becomes an address
// entry without text, which is how the table below models a link-layer entry.
NetInterface iface(std::string name, int index, bool up, bool loopback, std::vector<std::string> ips) {
  NetInterface i;
  i.name = std::move(name);
  i.index = index;
  i.up = up;
  i.loopback = loopback;
  std::vector<Addr> addrs;
  for (auto& ip : ips) addrs.push_back({std::move(ip)});
  i.addresses = std::move(addrs);
  return i;
}

// An interface that is up and not loopback, so selection gets as far as reading its addresses and
// meets the error there.
NetInterface failingIface(std::string name, int index) {
  NetInterface i = iface(std::move(name), index, true, false, {});
  i.addresses = tools::Fail("netlink: permission denied");
  return i;
}

// One row of the table: the interfaces in the order they are tried, and either an address or an
// error text, with the other left empty.
struct SelectCase {
  const char* name;
  std::vector<NetInterface> interfaces;
  std::string want_ip;     // Empty when an error is expected.
  std::string want_error;  // Exact text.
};

TEST(SelectPrivateIpTest, Table) {
  const std::string lo_ip = "127.0.0.1";
  std::vector<SelectCase> cases = {
      {"loopback, then ethernet with IPv4 and IPv6",
       {iface("lo", 1, true, true, {"127.0.0.1", "::1"}),
        iface("eth0", 2, true, false, {"10.0.0.5", "fe80::1"})},
       "10.0.0.5",
       ""},
      {"IPv6 listed before IPv4 on the same interface",
       {iface("eth0", 2, true, false, {"fd00::2", "10.0.0.5"})},
       "10.0.0.5",
       ""},
      {"only up interface has IPv6 alone",
       {iface("lo", 1, true, true, {"127.0.0.1"}), iface("eth0", 2, true, false, {"fd00::2", "fe80::1"})},
       "",
       std::string(kErrNoIpv4)},
      {"down interface first is skipped",
       {iface("eth0", 2, false, false, {"192.168.1.9"}), iface("eth1", 3, true, false, {"10.0.0.7"})},
       "10.0.0.7",
       ""},
      {"loopback-flagged interface skipped even with a routable address",
       {iface("lo", 1, true, true, {"10.9.9.9"}), iface("eth0", 2, true, false, {"10.0.0.5"})},
       "10.0.0.5",
       ""},
      {"loopback address on an ordinary interface is passed over",
       {iface("dummy0", 2, true, false, {"127.0.0.2", "172.16.0.1"})},
       "172.16.0.1",
       ""},
      {"link-layer entries carry no IP", {iface("eth0", 2, true, false, {"", "10.0.0.5"})}, "10.0.0.5", ""},
      {"IPv4-mapped IPv6 has an IPv4 form",
       {iface("eth0", 2, true, false, {"fe80::1", "::ffff:10.1.2.3"})},
       "10.1.2.3",
       ""},
      {"IPv4-mapped loopback is still loopback",
       {iface("eth0", 2, true, false, {"::ffff:127.0.0.1"})},
       "",
       std::string(kErrNoIpv4)},
      {"address listing fails, next interface used",
       {failingIface("eth0", 2), iface("eth1", 3, true, false, {"10.0.0.8"})},
       "10.0.0.8",
       ""},
      {"no interfaces", {}, "", std::string(kErrNoIpv4)},
      {"garbage address text is not an IP",
       {iface("eth0", 2, true, false, {"10.0.0"})},
       "",
       std::string(kErrNoIpv4)},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = SelectPrivateIp(c.interfaces);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.ErrorText();
      EXPECT_EQ(*got, c.want_ip);
    } else {
      // The assertion ends the test before error() is read from a result that holds a value; the
      // address is streamed when the check fails, which is when it exists.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
}

// A failed address listing is not returned as such: the interface is skipped with a warning, and
// the caller sees the general "no IPv4" outcome. The log line is then the one place where the
// cause, here "netlink: permission denied", can be found.
TEST(SelectPrivateIpTest, AddressListingFailureIsWarned) {
  LogCapture capture;
  auto got = SelectPrivateIp(std::vector<NetInterface>{failingIface("eth0", 2)});
  EXPECT_FALSE(got.has_value());
  const std::string text = capture.Text();
  EXPECT_NE(text.find("level=warning"), std::string::npos) << text;
  EXPECT_NE(text.find("eth0 get it's address error. netlink: permission denied"), std::string::npos) << text;
}

// When the interface list itself could not be read there is nothing to skip to, so the cause is
// kept: the fixed text comes first, then a blank and the underlying error.
TEST(SelectPrivateIpTest, UnreadableListCarriesItsError) {
  auto got = SelectPrivateIp(tools::Result<std::vector<NetInterface>>(tools::Fail("getifaddrs: boom")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), std::string(kErrNoInterfaceList) + " getifaddrs: boom");
}

TEST(GetPrivateIpDeathTest, NoIpv4EndsTheProcess) {
  // In this style the child process runs the test binary anew up to the statement, instead of
  // continuing from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<NetInterface> v6_only = {iface("eth0", 2, true, false, {"fd00::2"})};
  // The message ends the value: the first fatal text would continue with "!!".
  EXPECT_EXIT(getPrivateIp(v6_only), testing::ExitedWithCode(1), "level=fatal.*specify the host ip\"");
}

TEST(ListInterfacesTest, HostListIsOrderedAndHasLoopback) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.has_value()) << list.ErrorText();
  bool has_loopback = false;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& cur = (*list)[i];
    if (i > 0) {
      // Strictly less, so the list must be in index order and must not hold an interface twice.
      EXPECT_LT((*list)[i - 1].index, cur.index) << cur.name;
    }
    // Linux writes alias labels with a colon, as in eth0:1; the list must hold plain interface
    // names.
    EXPECT_EQ(cur.name.find(':'), std::string::npos) << cur.name;
    if (cur.loopback) has_loopback = true;
  }
  EXPECT_TRUE(has_loopback);
}

TEST(HostFactsTest, PidAndHostName) {
  EXPECT_EQ(getPid(), std::to_string(getpid()));
  // The buffer is zeroed and its last byte is withheld from the call, so the name stays terminated
  // even if it is cut short.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(getHostName(), name);
}

// Init fills the process instance once; it needs a host with a usable IPv4 address.
TEST(InitTest, FillsInfoInArgumentOrderOnce) {
  // Works out the expected address first. Where the host has none, the test is skipped, since Init
  // could not succeed there.
  auto host_ip = SelectPrivateIp(ListInterfaces());
  if (!host_ip) GTEST_SKIP() << "host has no usable IPv4 address: " << host_ip.ErrorText();

  // Init works once per process; under --gtest_repeat later rounds check the record the first one left.
  if (Info().Version.empty()) {
    // Seven of the eight arguments are strings, so a swapped pair would still compile. Each gets
    // its own value, and the checks below show which field it ended up in.
    ASSERT_TRUE(Init("scope-a", "region-b", "ns-c", true, "vpc-d", "env-e", "mode-f", "agent-g").has_value());
  }
  const Meta& m = Info();
  EXPECT_EQ(m.Scope, "scope-a");
  EXPECT_EQ(m.RegionId, "region-b");
  EXPECT_EQ(m.Namespace, "ns-c");
  EXPECT_TRUE(m.Debugging);
  EXPECT_EQ(m.VpcId, "vpc-d");
  EXPECT_EQ(m.Env, "env-e");
  EXPECT_EQ(m.StartupMode, "mode-f");
  EXPECT_EQ(m.AgentMode, "agent-g");
  EXPECT_EQ(m.Version, "1.5.0");
  EXPECT_EQ(m.Ip, *host_ip);
  EXPECT_EQ(m.Pid, getPid());
  EXPECT_EQ(m.HostName, getHostName());
  // No instance id was passed in, and the host name takes its place.
  EXPECT_EQ(m.InstanceId, m.HostName);
  EXPECT_FALSE(m.IsVpc);
  EXPECT_EQ(m.Cid(), "");
  EXPECT_EQ(m.Uid, "");
  EXPECT_EQ(m.ZandorVersion, "");

  // A second call must fail and leave the record as it was: Scope stays "scope-a" and Debugging
  // stays true although other values were given.
  auto again = Init("x", "x", "x", false, "x", "x", "x", "x");
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(Info().Scope, "scope-a");
  EXPECT_TRUE(Info().Debugging);
}

TEST(DidTableTest, RebuildSequence) {
  Meta m;
  // Nothing connected yet: the empty id resolves to empty, unknown ids too.
  EXPECT_EQ(m.GetDidByInstanceId(""), "");
  EXPECT_EQ(m.GetDidByInstanceId("i-1"), "");

  m.SetCid("cid-9");
  // The agent's own cid resolves to itself, so a lookup with it works before the first table has
  // been built.
  EXPECT_EQ(m.GetDidByInstanceId("cid-9"), "cid-9");  // Without any table entry.
  EXPECT_EQ(m.GetDidByInstanceId(""), "");

  // A rebuild collects entries out of sight, and EndRefresh swaps them in together. Lookups in
  // between answer from the previous table, which here is empty.
  m.StartRefresh();
  ASSERT_TRUE(m.AddDid("i-1", "d-1").has_value());
  EXPECT_EQ(m.GetDidByInstanceId("i-1"), "");  // Not published yet.
  m.EndRefresh();
  EXPECT_EQ(m.GetDidByInstanceId("i-1"), "d-1");

  // A second rebuild: the old table stays visible until it is published, then is dropped whole.
  m.StartRefresh();
  ASSERT_TRUE(m.AddDid("i-2", "d-2").has_value());
  // The same id added twice in one rebuild is not an error; the later entry wins, so "i-2" ends as
  // "d-2b".
  ASSERT_TRUE(m.AddDid("i-2", "d-2b").has_value());
  EXPECT_EQ(m.GetDidByInstanceId("i-1"), "d-1");
  EXPECT_EQ(m.GetDidByInstanceId("i-2"), "");
  m.EndRefresh();
  EXPECT_EQ(m.GetDidByInstanceId("i-1"), "");
  EXPECT_EQ(m.GetDidByInstanceId("i-2"), "d-2b");

  // Cid wins over a table entry for the same id.
  m.StartRefresh();
  ASSERT_TRUE(m.AddDid("cid-9", "other").has_value());
  m.EndRefresh();
  EXPECT_EQ(m.GetDidByInstanceId("cid-9"), "cid-9");
}

// A file registered under an earlier cid keeps shipping once the server hands out a new one.
TEST(DidTableTest, FormerCidsResolveToTheCurrentOne) {
  Meta m;
  EXPECT_EQ(m.ResolveDataId(""), "");
  m.SetCid("cid-1");
  EXPECT_EQ(m.ResolveDataId("cid-1"), "cid-1");
  // Two changes in a row, so that cid-1 must lead to cid-3 and not stop at the cid that directly
  // followed it.
  m.SetCid("cid-2");
  m.SetCid("cid-3");
  for (const char* former : {"cid-1", "cid-2", "cid-3"})
    EXPECT_EQ(m.ResolveDataId(former), "cid-3") << former;
  EXPECT_EQ(m.GetDidByInstanceId("cid-1"), "");  // The plain lookup keeps its meaning.
  // An id that was never a cid and is not in the table stays unresolved, so former cids are
  // remembered one by one rather than accepted by their form.
  EXPECT_EQ(m.ResolveDataId("cid-4"), "");
  EXPECT_EQ(m.ResolveDataId(""), "");
  m.StartRefresh();
  ASSERT_TRUE(m.AddDid("i-1", "d-1").has_value());
  m.EndRefresh();
  // ResolveDataId also consults the table, so callers can pass an instance id or a cid.
  EXPECT_EQ(m.ResolveDataId("i-1"), "d-1");
}

// Either half being empty refuses the pair. Publishing afterwards shows that the refused pair with
// instance "i" did not slip into the new table.
TEST(DidTableTest, EmptyParameterStoresNothing) {
  Meta m;
  m.StartRefresh();
  for (auto [instance, device] : {std::pair{"", "d"}, std::pair{"i", ""}, std::pair{"", ""}}) {
    auto r = m.AddDid(instance, device);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "parameter is empty");
  }
  m.EndRefresh();
  EXPECT_EQ(m.GetDidByInstanceId("i"), "");
}

// Readers must always see a whole value, old or new; run under TSan to catch an unguarded field.
TEST(ConcurrencyTest, CidAndTableReadersSeeWholeValues) {
  Meta m;
  // At 64 characters the text does not fit inside the string object in the common standard
  // libraries, so a cid replaced during a copy would involve freed or half-written memory, not
  // just a few bytes in place.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  m.SetCid(a);
  std::atomic<bool> torn{false};
  std::atomic<bool> bad_did{false};
  {
    // The threads live in an inner block because a jthread joins when it is destroyed. All of them
    // have ended before the two flags are checked below.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          std::string cid = m.Cid();
          if (cid != a && cid != b) torn = true;
          std::string did = m.GetDidByInstanceId("i-1");
          // An empty result is valid here: readers may run before the first EndRefresh has
          // published an entry. Afterwards the table holds one of the two values.
          if (!did.empty() && did != "d-even" && did != "d-odd") bad_did = true;
        }
      });
    }
    std::jthread writer([&] {
      for (int i = 0; i < 2000; ++i) {
        // Cid and table entry alternate with i: round 0 sets b and "d-even", round 1 sets a and
        // "d-odd". They are published separately, so readers check each on its own and must not
        // expect a matching pair.
        m.SetCid(i % 2 ? a : b);
        m.StartRefresh();
        (void)m.AddDid("i-1", i % 2 ? "d-odd" : "d-even");
        m.EndRefresh();
      }
    });
  }
  EXPECT_FALSE(torn);
  EXPECT_FALSE(bad_did);
}

}  // namespace
}  // namespace ozmo::meta
