#include "channel/veyra/veyra.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "tools/constant.h"

namespace ozmo::channel::veyra {
namespace {

using testsupport::Eventually;
using testsupport::readFile;
using namespace std::chrono_literals;
using testsupport::TempDir;

const std::string kBody = "object bytes\n";

// The host the channel asks for when its endpoint is localhost. The HTTPS test also needs it as
// the name in the server certificate.
std::string publicHost() { return tools::GetConstant().Bucket + "-cn-public.localhost"; }

// An object store on loopback with one route per kind of answer; every route ends by itself.
class Store {
 public:
  explicit Store(std::unique_ptr<httplib::Server> http) : http_(std::move(http)) {
    auto& h = *http_;
    h.Get("/obj", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/octet-stream");
    });
    h.Get("/boom", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    h.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("only a part", 11);
        return false;  // Closes the connection with 989 bytes missing.
      });
    });
    h.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("slow", 4);
                                 for (int i = 0; i < 300 && !closing_; ++i) std::this_thread::sleep_for(10ms);
                                 return false;
                               });
    });
    h.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    h.Get("/bigchunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 5000) {
                                           sink.done();
                                           return true;
                                         }
                                         std::string chunk(500, 'y');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    h.Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/obj"); });
    h.Get("/to-other-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.2:" + std::to_string(port_) + "/obj");
    });
    h.Get("/to-https",
          [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(redirect_https_); });
    h.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    port_ = h.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { http_->listen_after_bind(); });
    Eventually([&] { return http_->is_running(); });
  }
  ~Store() {
    closing_ = true;
    http_->stop();
  }

  int port() const { return port_; }
  // Target of /to-https, read when the request arrives. Set it before starting that download,
  // since handlers run on the server's threads.
  std::string redirect_https_;

 private:
  std::unique_ptr<httplib::Server> http_;
  std::atomic<bool> closing_{false};
  int port_ = 0;
  // Declared last, so it is destroyed first: the join happens while the server and the flag its
  // handlers use still exist.
  std::jthread thread_;
};

class Download : public ::testing::Test {
 protected:
  // libcurl takes proxies from these variables, and a proxy would stand between the test and its
  // loopback server. It does not read an upper-case HTTP_PROXY.
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }

  // A started channel whose public endpoint is `endpoint`.
  Channel& channel(const std::string& endpoint, Options options = {}) {
    options.endpoint = endpoint;
    // Replaces the previous channel, so a reference returned by an earlier call is no longer
    // valid.
    channel_ = std::make_unique<Channel>();
    EXPECT_TRUE(channel_->Configure(options));
    EXPECT_TRUE(channel_->Start());
    return *channel_;
  }
  std::string httpEndpoint(const Store& store) const {
    return "http://localhost:" + std::to_string(store.port());
  }

  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared above it.
  std::string dest_ = dir_.Join("file");
  std::unique_ptr<Channel> channel_;
};

TEST_F(Download, WritesTheObjectThenRenamesItIntoPlace) {
  Store store(std::make_unique<httplib::Server>());
  testsupport::LogCapture logs;
  ASSERT_TRUE(channel(httpEndpoint(store)).Download(dest_, "r-1", "obj", false));
  EXPECT_EQ(readFile(dest_), kBody);
  struct stat st {};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  EXPECT_FALSE(std::filesystem::exists(dest_ + std::string(kPartSuffix)));
  EXPECT_TRUE(logs.Has("download url: http://" + publicHost() + ":" + std::to_string(store.port()) + "/obj"));
}

TEST_F(Download, FailuresLeaveAnEmptyFileAndNoPart) {
  Store store(std::make_unique<httplib::Server>());
  // /cut and /stall announce exactly 1000 bytes, which is not larger than max_bytes, so they get
  // past the size check and fail in the transfer. /stall sends 4 bytes in all, below 100 bytes per
  // second for the 1 second allowed.
  Options small;
  small.max_bytes = 1000;
  small.low_speed_time = 1s;
  small.low_speed_bytes = 100;
  struct Case {
    std::string key;
    std::string error;  // A part of the error text.
  };
  const Case cases[] = {
      {"missing", "response code: 404"},
      {"boom", "response code: 500"},
      {"cut", "get http://"},
      {"stall", "get http://"},
      {"big", "larger than 1000 bytes"},
      {"bigchunked", "larger than 1000 bytes"},
      {"to-other-http", "refused: only https is followed"},
      {"loop", "stopped after 5 redirects"},
  };
  // One channel serves all cases, so a failed download must not spoil the next.
  Channel& c = channel(httpEndpoint(store), small);
  for (const auto& tc : cases) {
    // Old content is put there first, so the empty file found afterwards shows that it was
    // truncated and not merely left alone.
    std::ofstream(dest_) << "an older whole file";
    auto got = c.Download(dest_, "r-1", tc.key, false);
    ASSERT_FALSE(got) << tc.key;
    EXPECT_NE(got.error().text().find(tc.error), std::string::npos) << tc.key << ": " << got.error().text();
    EXPECT_TRUE(std::filesystem::exists(dest_)) << tc.key;
    EXPECT_EQ(readFile(dest_), "") << tc.key;
    EXPECT_FALSE(std::filesystem::exists(dest_ + std::string(kPartSuffix))) << tc.key;
  }
}

// The redirect is the relative path /obj, so it stays on the endpoint's own host and port; that is
// what sets it apart from /to-other-http.
TEST_F(Download, SameHostRedirectOfAnHttpEndpointIsFollowed) {
  Store store(std::make_unique<httplib::Server>());
  ASSERT_TRUE(channel(httpEndpoint(store)).Download(dest_, "r-1", "to-same", false));
  EXPECT_EQ(readFile(dest_), kBody);
}

TEST_F(Download, RefusedConnectionIsAnError) {
  testsupport::RefusedPort refused;
  auto got =
      channel("http://localhost:" + std::to_string(refused.port())).Download(dest_, "r-1", "obj", false);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("get http://"), std::string::npos) << got.error().text();
}

TEST_F(Download, StoppedChannelCreatesNothing) {
  Store store(std::make_unique<httplib::Server>());
  Channel& c = channel(httpEndpoint(store));
  ASSERT_TRUE(c.Stop());
  auto got = c.Download(dest_, "r-1", "obj", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kErrDisabled);
  // Unlike a failed transfer, which leaves an empty file, a stopped channel must give up before it
  // touches the destination.
  EXPECT_FALSE(std::filesystem::exists(dest_));
}

TEST_F(Download, HttpsVerifiesTheChainAndTheName) {
  TempDir pki_dir;
  const auto pki = testsupport::MakeTestPki(pki_dir.path(), {publicHost()});
  Store good(std::make_unique<httplib::SSLServer>(pki.server_cert_file.c_str(), pki.server_key_file.c_str()));
  Store wrong(std::make_unique<httplib::SSLServer>(pki.wrong_name_cert_file.c_str(),
                                                   pki.wrong_name_key_file.c_str()));
  const std::string good_endpoint = "https://localhost:" + std::to_string(good.port());
  Options trust;
  trust.ca_file = pki.ca_file;

  ASSERT_TRUE(channel(good_endpoint, trust).Download(dest_, "r-1", "obj", false));
  EXPECT_EQ(readFile(dest_), kBody);

  // Same server and name, but a root that did not sign its certificate: only the chain check can
  // fail here. The next download has the right root and a certificate for another name.
  Options other = trust;
  other.ca_file = pki.other_ca_file;
  EXPECT_FALSE(channel(good_endpoint, other).Download(dest_, "r-1", "obj", false));
  EXPECT_FALSE(channel("https://localhost:" + std::to_string(wrong.port()), trust)
                   .Download(dest_, "r-1", "obj", false));

  // From https a redirect to plain http is refused; from http one to https is followed.
  good.redirect_https_ = "http://" + publicHost() + ":" + std::to_string(good.port()) + "/obj";
  auto down = channel(good_endpoint, trust).Download(dest_, "r-1", "to-https", false);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().text().find("refused"), std::string::npos) << down.error().text();
  Store plain(std::make_unique<httplib::Server>());
  plain.redirect_https_ = "https://" + publicHost() + ":" + std::to_string(good.port()) + "/obj";
  // The second hop is verified as well: its URL uses publicHost(), the name in the certificate,
  // and trust supplies the root.
  ASSERT_TRUE(channel(httpEndpoint(plain), trust).Download(dest_, "r-1", "to-https", false));
  EXPECT_EQ(readFile(dest_), kBody);
}

TEST(GetObzUrl, BucketHostAndKey) {
  const std::string bucket = tools::GetConstant().Bucket;
  Channel c;
  Options o;
  o.endpoint = "https://obz.example.test:8443";
  o.internal_endpoint = "obz-%s.internal.test";
  ASSERT_TRUE(c.Configure(o));
  EXPECT_EQ(*c.GetObzUrl("r-1", "agent/prod/1.6.0/kelvo", false),
            "https://" + bucket + "-cn-public.obz.example.test:8443/agent/prod/1.6.0/kelvo");
  // The region is used twice, after the bucket and in place of %s. In the key, the blank, ?, # and
  // % are escaped while slashes stay, so the path keeps its parts.
  EXPECT_EQ(*c.GetObzUrl("r-1", "agent/prod/1.6 beta/k?#%", true),
            "https://" + bucket + "-r-1.obz-r-1.internal.test/agent/prod/1.6%20beta/k%3F%23%25");
  // The region becomes part of the host name, where a "/" would end the host and an "@" would turn
  // what precedes it into user info.
  EXPECT_FALSE(c.GetObzUrl("r/1", "k", true));
  EXPECT_FALSE(c.GetObzUrl("evil.com@x", "k", true));
  EXPECT_TRUE(c.GetObzUrl("r/1", "k", false)) << "the public endpoint does not use the region";
}

TEST(Configure, RefusesEndpointsThatAreNotSchemeAndHost) {
  Channel c;
  for (const char* bad : {"ftp://host", "https://host/path", "https://user@host", "https://host:port",
                          "https://", "https://host:123456", "https://.host"}) {
    Options o;
    o.endpoint = bad;
    EXPECT_FALSE(c.Configure(o)) << bad;
    // With a good public endpoint, a refusal can only come from the internal one.
    o.endpoint = "https://fine";
    o.internal_endpoint = bad;
    EXPECT_FALSE(c.Configure(o)) << bad;
  }
  // A refused Configure changes nothing: after all these attempts the default is still in place.
  EXPECT_EQ(c.options().endpoint, kDefaultEndpoint);
  EXPECT_TRUE(IsPlainHttp("http://x"));
  EXPECT_FALSE(IsPlainHttp("https://x"));
}

}  // namespace
}  // namespace ozmo::channel::veyra
