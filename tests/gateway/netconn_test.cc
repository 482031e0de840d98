#include "gateway/netconn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/bufio.h"
#include "gateway/protocol.h"
#include "gateway/tls.h"
#include "support/fake_gateway.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ozmo::gateway {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeGateway;

class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    pki_ = new testsupport::TestPki(testsupport::MakeTestPki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static FakeGateway::Options TlsServer(bool wrong_name = false) {
    FakeGateway::Options o;
    o.tls = true;
    o.cert_file = wrong_name ? pki_->wrong_name_cert_file : pki_->server_cert_file;
    o.key_file = wrong_name ? pki_->wrong_name_key_file : pki_->server_key_file;
    return o;
  }
  // Long deadlines: only the tests about deadlines shorten them, the others must not hit them when slow.
  static DialOptions Dial(const std::string& host, uint16_t port, bool tls, const std::string& ca) {
    DialOptions d;
    d.host = host;
    d.port = port;
    d.tls = tls;
    d.ca_file = ca;
    d.timeout = milliseconds(20000);  // Loading the system's trust store is slow under a sanitizer.
    d.write_timeout = milliseconds(20000);
    return d;
  }

  static testsupport::TempDir* dir_;
  static testsupport::TestPki* pki_;
};
testsupport::TempDir* Pki::dir_ = nullptr;
testsupport::TestPki* Pki::pki_ = nullptr;

ZgwMessage Heartbeat(uint64_t id) {
  ZgwMessage m;
  m.SetReqId(id);
  m.SetMessageType(kMessageTypeHeartbeat);
  m.SetMessageDirection(kDirectionRequest);
  m.SetServerName("HBGATEWAY");
  m.SetBody("HBMSGBODY");
  return m;
}

// A listening socket on 127.0.0.1 that never accepts unless asked: the kernel still completes the TCP
// handshake for the first connections, so the peer connects and then nobody reads or answers.
class RawListener {
 public:
  explicit RawListener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void AcceptOne() { accepted_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// Writes small messages until one fails, at most `tries` times; the failure, or an empty kOther error.
tools::Error WriteUntilFailure(NetConn& c, int tries) {
  const std::string bytes = Heartbeat(1).Encode().bytes;
  for (int i = 0; i < tries; ++i) {
    if (auto ok = c.Write(bytes); !ok) return ok.error();
    std::this_thread::sleep_for(milliseconds(10));
  }
  return tools::Error("");
}

TEST_F(Pki, TlsDialVerifiesChainAndName) {
  struct Case {
    const char* name;
    std::string host;
    bool wrong_name_cert;
    std::string ca;
    std::string want_error;  // Empty: the dial succeeds and carries a round trip.
  };
  const Case cases[] = {
      {"ip", "127.0.0.1", false, pki_->ca_file, ""},
      {"dns name with sni", "localhost", false, pki_->ca_file, ""},
      {"unrelated ca", "127.0.0.1", false, pki_->other_ca_file,
       "tls: failed to verify certificate of 127.0.0.1:"},
      {"system store does not know the test ca", "127.0.0.1", false, "", "failed to verify certificate"},
      {"ip not in certificate", "127.0.0.1", true, pki_->ca_file, "IP address mismatch"},
      {"name not in certificate", "localhost", true, pki_->ca_file, "hostname mismatch"},
      {"missing ca file", "127.0.0.1", false, dir_->Join("absent.pem"), "tls: load CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway server(TlsServer(c.wrong_name_cert));
    auto conn = NetConn::Dial(Dial(c.host, server.port(), true, c.ca));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().text().find(c.want_error), std::string::npos) << conn.error().text();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE((*conn)->Write(Heartbeat(7).Encode().bytes));
    BufferedReader reader(conn->get(), 128);
    ZgwMessage echo;
    ASSERT_TRUE(echo.Decode(reader));
    EXPECT_EQ(echo.ReqId(), 7u);
    EXPECT_EQ(echo.MessageDirection(), kDirectionResponse);
    EXPECT_EQ(echo.Body(), "HBMSGBODY");
  }
}

TEST_F(Pki, StalledPeersFailTheDialAtItsDeadline) {
  FakeGateway::Options stall = TlsServer();
  stall.stall_handshake = true;
  FakeGateway tls_server(stall);
  // Backlog 0 holds one finished connection; SYNs beyond it are dropped, so a connect hangs.
  RawListener full(0);
  DialOptions filler = Dial("127.0.0.1", full.port(), false, "");
  filler.timeout = milliseconds(300);
  std::vector<std::unique_ptr<NetConn>> fillers;
  for (int i = 0; i < 4; ++i) {
    if (auto c = NetConn::Dial(filler)) fillers.push_back(std::move(*c));
  }

  struct Case {
    const char* name;
    DialOptions dial;
    std::string want;
  };
  DialOptions tls = Dial("127.0.0.1", tls_server.port(), true, pki_->ca_file);
  tls.timeout = milliseconds(300);
  const Case cases[] = {
      {"tls handshake never answered", tls, "tls: handshake with 127.0.0.1:"},
      {"tcp connect never answered", filler, "dial tcp 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto conn = NetConn::Dial(c.dial);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text().find(c.want), std::string::npos) << conn.error().text();
    EXPECT_NE(conn.error().text().find("i/o timeout"), std::string::npos) << conn.error().text();
    EXPECT_LT(took, std::chrono::seconds(10));  // Bounded by the deadline, not hung.
  }
}

TEST_F(Pki, DialErrors) {
  testsupport::RefusedPort closed;
  auto refused = NetConn::Dial(Dial("127.0.0.1", closed.port(), false, ""));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("dial tcp 127.0.0.1:"), std::string::npos);
  EXPECT_NE(refused.error().text().find("connect: connection refused"), std::string::npos);

  auto bad_port = NetConn::Dial(Dial("127.0.0.1", 0, false, ""));
  ASSERT_FALSE(bad_port);
  EXPECT_NE(bad_port.error().text().find("invalid port"), std::string::npos);

  auto bad_host = NetConn::Dial(Dial("no such host.invalid", 80, false, ""));
  ASSERT_FALSE(bad_host);
  EXPECT_NE(bad_host.error().text().find("lookup"), std::string::npos);
}

// A resolver that hangs held the dial (and the pool's dial lock) without bound; the look-up now ends at
// the dial deadline, and a dial to an address needs no resolver at all.
TEST_F(Pki, HangingLookupEndsAtTheDialDeadline) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  DialOptions d = Dial("gateway.invalid", 80, false, "");
  d.timeout = milliseconds(200);
  d.resolve = [gate](const char*, const char*, const addrinfo*, addrinfo**) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    return EAI_AGAIN;
  };
  auto hung = NetConn::Dial(d);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "dial tcp: lookup gateway.invalid: i/o timeout");

  FakeGateway server;
  DialOptions direct = Dial("127.0.0.1", server.port(), false, "");
  direct.resolve = d.resolve;  // Never asked.
  EXPECT_TRUE(NetConn::Dial(direct));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
}

// The system's trust store holds hundreds of certificates and was loaded for every dial.
TEST_F(Pki, SystemTrustStoreIsLoadedOncePerProcess) {
  FakeGateway server(TlsServer());
  for (int i = 0; i < 3; ++i) {
    auto conn = NetConn::Dial(Dial("127.0.0.1", server.port(), true, ""));
    ASSERT_FALSE(conn);  // The test CA is not in the system's store.
    EXPECT_NE(conn.error().text().find("tls: failed to verify certificate"), std::string::npos)
        << conn.error().text();
  }
  EXPECT_EQ(TlsSession::TrustStoreLoads(), 1u);
}

// The peer goes away: writes end in "write: broken pipe" of kind kBrokenPipe (what the retry rule looks
// for) and never raise SIGPIPE, which would end this test binary.
TEST_F(Pki, WriteToAGonePeerIsABrokenPipe) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    FakeGateway server(tls ? TlsServer() : FakeGateway::Options{});
    auto conn = NetConn::Dial(Dial("127.0.0.1", server.port(), tls, pki_->ca_file));
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(server.WaitFor([&] { return server.accepted() == 1; }));
    ASSERT_TRUE(server.CloseConnection(0));
    ASSERT_TRUE(server.WaitFor([&] { return server.open() == 0; }));
    tools::Error error("");
    // A first failure may be the reset the peer answered with; the pipe is broken after it.
    for (int i = 0; i < 3 && !error.Contains("broken pipe"); ++i) error = WriteUntilFailure(**conn, 100);
    EXPECT_TRUE(error.Contains("write: broken pipe")) << error.text();
    EXPECT_TRUE(error.Is(tools::ErrorKind::kBrokenPipe)) << error.text();
  }
}

TEST_F(Pki, CloseWakesABlockedReaderAndFailsLaterUse) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    FakeGateway server(tls ? TlsServer() : FakeGateway::Options{});
    server.SetResponder([](int, const ZgwMessage&) { return FakeGateway::Action::Silent(); });
    auto dialed = NetConn::Dial(Dial("127.0.0.1", server.port(), tls, pki_->ca_file));
    ASSERT_TRUE(dialed) << dialed.error().text();
    NetConn& conn = **dialed;
    std::string read_error;
    std::thread reader([&] {
      char buf[64];
      auto r = conn.Read(buf, sizeof(buf));
      read_error = r ? "read returned data" : r.error().text();
    });
    std::this_thread::sleep_for(milliseconds(50));  // Let the reader block.
    conn.Close();
    reader.join();
    EXPECT_NE(read_error.find("use of closed network connection"), std::string::npos) << read_error;
    auto w = conn.Write("x");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().text().find("write tcp 127.0.0.1:"), std::string::npos) << w.error().text();
    EXPECT_NE(w.error().text().find("use of closed network connection"), std::string::npos);
    EXPECT_TRUE(w.error().Is(tools::ErrorKind::kUseOfClosed));
    char c;
    auto r = conn.Read(&c, 1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("use of closed network connection"), std::string::npos);
    conn.Close();  // Idempotent.
  }
}

TEST_F(Pki, WriteToAPeerThatStopsReadingTimesOut) {
  RawListener sink;
  DialOptions d = Dial("127.0.0.1", sink.port(), false, "");
  d.write_timeout = milliseconds(200);
  d.write_timeout_per_64k = milliseconds(0);  // The chunks below would otherwise get minutes.
  auto conn = NetConn::Dial(d);
  ASSERT_TRUE(conn) << conn.error().text();
  sink.AcceptOne();
  // More than both sockets' buffers hold (a few MB): the first write stops part-way. A write that times
  // out having sent nothing leaves the stream usable, and the Read below would wait forever.
  const std::string chunk(64 << 20, 'x');
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    if (auto ok = (*conn)->Write(chunk); !ok) text = ok.error().text();
  }
  EXPECT_NE(text.find("write: i/o timeout"), std::string::npos) << text;
  // Part of a message went out, so the stream is shut down and the reader sees its end.
  char c;
  EXPECT_FALSE((*conn)->Read(&c, 1));

  // Writers queued behind a stuck one are bounded by their own deadlines too.
  auto second = NetConn::Dial(d);
  ASSERT_TRUE(second) << second.error().text();
  sink.AcceptOne();
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!(*second)->Write(chunk)) {
          failed.fetch_add(1);
          return;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // Not hung.
}

// A peer that reads at a steady, slow rate: small receive buffers, a few KiB every few milliseconds.
class SlowReader {
 public:
  SlowReader() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // Inherited by the accepted socket, so the window stays small.
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[64 << 10];
      for (int i = 0; i < 20000 && !stop_.load(); ++i) {  // At most 20 s.
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) read_ += static_cast<size_t>(n);
        if (n == 0) break;
        std::this_thread::sleep_for(milliseconds(1));
      }
      ::close(fd);
    });
  }
  ~SlowReader() {
    stop_.store(true);
    thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> read_{0};
  std::thread thread_;
};

// A large message on a slow link failed at the fixed write deadline (and the stream was cut) although it
// would have gone through; the deadline now grows with the message.
TEST_F(Pki, LargeWriteOnASlowLinkGetsTimeForItsSize) {
  struct Case {
    milliseconds per_64k;
    bool sent;
  };
  for (const Case& c : {Case{milliseconds(0), false}, Case{milliseconds(200), true}}) {
    SCOPED_TRACE(c.per_64k.count());
    SlowReader peer;
    DialOptions d = Dial("127.0.0.1", peer.port(), false, "");
    d.write_timeout = milliseconds(100);
    d.write_timeout_per_64k = c.per_64k;
    auto conn = NetConn::Dial(d);
    ASSERT_TRUE(conn) << conn.error().text();
    // More than the sending socket's buffer takes at once (up to 4 MiB here).
    auto written = (*conn)->Write(std::string(8 << 20, 'x'));
    EXPECT_EQ(static_cast<bool>(written), c.sent) << written.ErrorText();
    if (!written) {
      EXPECT_NE(written.error().text().find("write: i/o timeout"), std::string::npos);
    }
  }
}

// A TLS write that times out leaves its record half-sent inside the session. A later write would send that
// stale record first, delivering a message reported as failed and breaking the framing of the next, so
// the stream must be shut down instead.
TEST_F(Pki, TlsWriteThatTimesOutShutsTheStreamDown) {
  FakeGateway server(TlsServer());
  std::atomic<bool> release{false};
  server.SetResponder([&](int, const ZgwMessage&) {
    // The server stops reading until released (bounded).
    for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
    return FakeGateway::Action::Silent();
  });
  DialOptions d = Dial("127.0.0.1", server.port(), true, pki_->ca_file);
  d.write_timeout = milliseconds(200);
  d.write_timeout_per_64k = milliseconds(0);
  auto dialed = NetConn::Dial(d);
  ASSERT_TRUE(dialed) << dialed.error().text();
  NetConn& conn = **dialed;
  ASSERT_TRUE(conn.Write(Heartbeat(1).Encode().bytes));  // Blocks the server's reader.
  ASSERT_TRUE(server.WaitFor([&] { return server.received().size() == 1; }));

  // Messages of one TLS record each, until one times out.
  uint64_t failed_id = 0;
  std::string text;
  for (uint64_t id = 2; id < 2000 && failed_id == 0; ++id) {
    ZgwMessage m = Heartbeat(id);
    m.SetBody(std::string(16000, 'b'));
    if (auto ok = conn.Write(m.Encode().bytes); !ok) {
      failed_id = id;
      text = ok.error().text();
    }
  }
  ASSERT_NE(failed_id, 0u);
  EXPECT_NE(text.find("i/o timeout"), std::string::npos) << text;

  release.store(true);
  ZgwMessage marker = Heartbeat(5000);
  marker.SetBody(std::string(20000, 'm'));
  const bool marker_sent = static_cast<bool>(conn.Write(marker.Encode().bytes));
  EXPECT_FALSE(marker_sent);  // The stream was cut by the time-out.
  // The server sees the end of the stream without our Close.
  const bool ended = server.WaitFor([&] { return server.open() == 0; });
  EXPECT_TRUE(ended);
  conn.Close();
  ASSERT_TRUE(server.WaitFor([&] { return server.open() == 0; }));
  for (const auto& r : server.received()) {
    EXPECT_LT(r.message.ReqId(), failed_id) << "a message whose write failed arrived";
    if (r.message.ReqId() == 5000) {
      EXPECT_EQ(r.message.Body(), marker.Body());
    }
  }
}

// Many writers and one reader on one TLS connection: every message arrives whole and every echo decodes.
TEST_F(Pki, ConcurrentWritersAndAReaderShareOneTlsStream) {
  FakeGateway server(TlsServer());
  auto dialed = NetConn::Dial(Dial("127.0.0.1", server.port(), true, pki_->ca_file));
  ASSERT_TRUE(dialed) << dialed.error().text();
  NetConn& conn = **dialed;
  constexpr int kWriters = 8;
  constexpr int kEach = 50;
  std::atomic<int> echoes{0};
  std::thread reader([&] {
    BufferedReader r(&conn, 128);
    for (int i = 0; i < kWriters * kEach; ++i) {
      ZgwMessage m;
      if (!m.Decode(r)) return;
      if (m.Body() == std::string(m.ReqId() % 3000, 'b')) echoes.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        ZgwMessage m = Heartbeat(static_cast<uint64_t>(w * kEach + i + 1));
        m.SetBody(std::string(m.ReqId() % 3000, 'b'));
        EXPECT_TRUE(conn.Write(m.Encode().bytes));
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(server.WaitFor([&] { return server.received().size() == size_t{kWriters * kEach}; }));
  ASSERT_TRUE(server.WaitFor([&] { return echoes.load() == kWriters * kEach; }));
  conn.Close();
  reader.join();
}

}  // namespace
}  // namespace ozmo::gateway
