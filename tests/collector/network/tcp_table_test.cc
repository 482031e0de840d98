#include "collector/network/tcp_table.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace ozmo::collector::network {
namespace {

constexpr char kLine812[] =
    "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 19456 1 "
    "0000000000000000 100 0 0 10 0";

IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IP{{a, b, c, d}, 4}; }
IP v6(std::initializer_list<uint16_t> groups) {
  IP ip;
  ip.len = 16;
  int k = 0;
  for (uint16_t g : groups) {
    ip.bytes[2 * k] = static_cast<uint8_t>(g >> 8);
    ip.bytes[2 * k + 1] = static_cast<uint8_t>(g);
    ++k;
  }
  return ip;
}

TEST(IPStringTest, TextForms) {
  struct Case {
    IP ip;
    const char* want;
  };
  const std::vector<Case> cases = {
      {v4(127, 0, 0, 1), "127.0.0.1"},
      {v4(0, 0, 0, 0), "0.0.0.0"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // One zero group stays.
      {v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},                     // The longest run.
      {v6({1, 0, 0, 2, 3, 0, 0, 4}), "1::2:3:0:0:4"},                   // The first of equal runs.
      {v6({0xABCD, 0x0AB, 0, 0, 0, 0, 0xffff, 0x0a00}), "abcd:ab::ffff:a00"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0005}), "10.0.0.5"},  // IPv4-mapped.
      {IP{}, "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipString(c.ip), c.want);
}

TEST(ParseTcpTableTest, Entries) {
  ConnectionTable t;
  parseTcpTable(std::string("  sl  local_address rem_address   st tx_queue rx_queue\n") + kLine812 + "\n",
                &t);
  ASSERT_EQ(t.size(), 1u);
  const Connection& c = t.at(19456);
  EXPECT_EQ(ipString(c.LocalAddress), "127.0.0.1");
  EXPECT_EQ(c.LocalPort, 631);
  EXPECT_EQ(ipString(c.RemoteAddress), "0.0.0.0");
  EXPECT_EQ(c.RemotePort, 0);
  EXPECT_EQ(c.State, 10u);
  EXPECT_EQ(c.Inode, 19456u);

  const std::string rest = " 00000000:00000000 00:00000000 00000000     0        0 ";
  struct Case {
    const char* what;
    std::string line;
    bool kept;
    const char* local = "";
    uint16_t port = 0;
  };
  const std::vector<Case> cases = {
      {"lower case hex", "0: 0100007f:1f90 0100007f:d431 01" + rest + "555 1 0", true, "127.0.0.1", 8080},
      {"IPv6 loopback",
       "0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A" + rest + "555 1 0",
       true, "::1", 8080},
      {"IPv4-mapped",
       "0: 0000000000000000FFFF00000500000A:01BB 0000000000000000FFFF00000900000A:C738 01" + rest + "555 1 0",
       true, "10.0.0.5", 443},
      {"port kept to 16 bits", "0: 0100007F:11F90 00000000:0000 0A" + rest + "555 1 0", true, "127.0.0.1",
       8080},
      {"time-wait, inode 0", "0: 0100007F:1F90 0100007F:D431 06" + rest + "0 3 0", false},
      {"inode 1", "0: 0100007F:1F90 0100007F:D431 01" + rest + "1 3 0", false},
      {"state 0", "0: 0100007F:1F90 00000000:0000 00" + rest + "555 1 0", false},
      {"state 12", "0: 0100007F:1F90 00000000:0000 0C" + rest + "555 1 0", false},
      {"inode runs to the end of the text", "0: 0100007F:1F90 00000000:0000 0A" + rest + "555", false},
      {"short line", "0: 0100007F:1F90 00000000:0000 0A ", false},
      {"address of odd length", "0: 0100007:1F90 00000000:0000 0A" + rest + "555 1 0", false},
      {"address without port", "0: 0100007F 00000000:0000 0A" + rest + "555 1 0", false},
      {"empty", "", false},
      {"blanks", "      ", false},
  };
  for (const auto& c : cases) {
    ConnectionTable one;
    parseTcpTable(c.line, &one);
    ASSERT_EQ(one.size(), c.kept ? 1u : 0u) << c.what;
    if (!c.kept) continue;
    EXPECT_EQ(ipString(one.at(555).LocalAddress), c.local) << c.what;
    EXPECT_EQ(one.at(555).LocalPort, c.port) << c.what;
  }
}

TEST(ParseTcpTableTest, DuplicateInodeKeepsTheFirst) {
  ConnectionTable t;
  parseTcpTable(std::string(kLine812) + "\n" + std::string(kLine812).replace(12, 4, "0016") + "\n", &t);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.at(19456).LocalPort, 631);
  parseTcpTable("garbage\n\n\x01\x02 :: : \n" + std::string(300, ' ') + "x", &t);  // Harmless.
  EXPECT_EQ(t.size(), 1u);
}

TEST(TcpSocketsTest, DiagnosticsTellWhatTheTablesList) {
  // A listener and both ends of a connection per family; other tests' sockets may come and go meanwhile.
  tools::fs::RealFS fs;
  for (int family : {AF_INET, AF_INET6}) {
    sockaddr_storage a;
    socklen_t len = testsupport::LoopbackAddress(family, &a);
    int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(listener);
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // No IPv6 loopback here.
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), len), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);

    const uint8_t bytes = family == AF_INET ? 4 : 16;
    // One family, and both in one dump.
    ConnectionTable told, both, listed;
    ASSERT_TRUE(
        fs.ForEachTcpSocket(family, [&](const tools::fs::TcpSocket& s) { addTcpSocket(s, bytes, &told); }));
    ASSERT_TRUE(fs.ForEachTcpSocket(AF_UNSPEC, [&](const tools::fs::TcpSocket& s) {
      if (s.family == family) addTcpSocket(s, bytes, &both);
    }));
    ASSERT_TRUE(fs.ReadProcTable(family == AF_INET ? "/proc/self/net/tcp" : "/proc/self/net/tcp6", 512,
                                 [&](std::string_view text) { parseTcpTable(text, &listed); }));
    for (int fd : {listener, client, server}) {
      struct stat st;
      ASSERT_EQ(::fstat(fd, &st), 0);
      ASSERT_TRUE(told.contains(st.st_ino) && both.contains(st.st_ino) && listed.contains(st.st_ino))
          << family << " fd " << fd;
      std::string want, got, got_both;
      appendConnection(want, listed.at(st.st_ino));
      appendConnection(got, told.at(st.st_ino));
      appendConnection(got_both, both.at(st.st_ino));
      EXPECT_EQ(got, want);
      EXPECT_EQ(got_both, want);
      EXPECT_EQ(told.at(st.st_ino).Inode, st.st_ino);
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace ozmo::collector::network
