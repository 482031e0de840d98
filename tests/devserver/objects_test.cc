#include "devserver/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "devserver/options.h"
#include "support/temp_dir.h"

namespace ozmo::devserver {
namespace {

TEST(ObjectPath, KeysStayInsideTheDirectory) {
  EXPECT_EQ(*ObjectPath("/srv", "/agent/test/1.6.0/veyrakelvo"), "/srv/agent/test/1.6.0/veyrakelvo");
  EXPECT_EQ(*ObjectPath("/srv", "/agent/test/1.6 beta/x"), "/srv/agent/test/1.6 beta/x");
  // A key needs a leading slash and at least one segment, and no segment may be empty, "." or
  // "..". A trailing slash counts as an empty segment.
  for (const char* bad : {"", "/", "agent/x", "/../etc/passwd", "/agent/../../x", "/agent//x", "/agent/./x",
                          "/agent/x/", "/.."}) {
    EXPECT_FALSE(ObjectPath("/srv", bad)) << bad;
  }
}

TEST(ObjectStore, ServesFilesByKeyAndNothingElse) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.Join("agent/test/1.6 beta"));
  std::ofstream(dir.Join("agent/test/1.6 beta/veyrakelvo"), std::ios::binary) << "program";
  // Links out of the store were followed (a link to /etc/shadow was served); a FIFO would hold a worker.
  testsupport::TempDir outside;
  std::ofstream(outside.Join("secret"), std::ios::binary) << "secret";
  std::filesystem::create_symlink(outside.Join("secret"), dir.Join("agent/test/shadow"));
  std::filesystem::create_directory_symlink(outside.path(), dir.Join("agent/test/out"));
  std::filesystem::create_symlink("1.6 beta/veyrakelvo", dir.Join("agent/test/inside"));
  ASSERT_EQ(::mkfifo(dir.Join("agent/test/fifo").c_str(), 0600), 0);
  std::mutex mu;
  std::vector<std::string> lines;
  ObjectStore store(dir.path(), [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  auto port = store.Start(0, "", "");
  ASSERT_TRUE(port) << port.error().text();

  httplib::Client client("127.0.0.1", *port);
  auto found = client.Get("/agent/test/1.6%20beta/veyrakelvo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "program");
  for (const auto& [path, status] :
       std::vector<std::pair<std::string, int>>{{"/agent/test/missing", 404},
                                                {"/agent/test", 404},
                                                {"/agent/%2E%2E/%2E%2E/etc/passwd", 400},
                                                {"/agent/test/shadow", 404},
                                                {"/agent/test/out/secret", 404},
                                                {"/agent/test/inside", 404},
                                                {"/agent/test/fifo", 404}}) {
    auto got = client.Get(path.c_str());
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, status) << path;
  }
  store.Stop();
  std::lock_guard lock(mu);
  EXPECT_THAT(lines, ::testing::Contains("objects GET /agent/test/1.6 beta/veyrakelvo -> 200 (7 bytes)"));
}

TEST(ObjectStore, CommandLine) {
  auto inv = ParseCommandLine(
      {"--objects", "objs", "--objects-port=0", "--objects-tls-cert", "c.pem", "--objects-tls-key", "k.pem"});
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->server.objects_dir, "objs");
  EXPECT_EQ(inv->server.objects_port, 0);
  EXPECT_EQ(inv->server.objects_tls_cert, "c.pem");
  EXPECT_EQ(inv->server.objects_tls_key, "k.pem");
  EXPECT_EQ(ParseCommandLine({})->server.objects_port, kDefaultObjectsPort);
  EXPECT_FALSE(ParseCommandLine({"--objects="}));
  // A certificate without its key is refused.
  EXPECT_FALSE(ParseCommandLine({"--objects", "d", "--objects-tls-cert", "c.pem"}));
}

}  // namespace
}  // namespace ozmo::devserver
