#include "upgrade/handler.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "upgrade_fixture.h"

namespace ozmo::upgrade {
namespace {

using Handle = UpgradeFixture;

const std::string kMd5 = "0123456789abcdef0123456789abcdef";

bool empty(const std::string& dir) { return std::filesystem::is_empty(dir); }

TEST_F(Handle, RefusedCommandsAnswerAtOnceAndTouchNothing) {
  StartAgent();
  struct Case {
    devserver::StringMap params;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {{{"md5", kMd5}}, 600, "version parameter is empty"},
      {{{"version", ""}, {"md5", kMd5}}, 600, "version parameter is empty"},
      {{{"version", "2.0"}}, 600, "md5 parameter is empty"},
      {{{"version", "2.0"}, {"md5", ""}}, 600, "md5 parameter is empty"},
      {{{"version", "2.0"}, {"md5", kMd5}, {"type", "OTHER"}}, 404, "Upgrade of the type not supported"},
      {{{"version", "../../etc"}, {"md5", kMd5}}, 601, kErrVersionNotDirName},
      {{{"version", "2.0/x"}, {"md5", kMd5}}, 601, kErrVersionNotDirName},
      {{{"version", "."}, {"md5", kMd5}}, 601, kErrVersionNotDirName},
      {{{"version", ".."}, {"md5", kMd5}}, 601, kErrVersionNotDirName},
      {{{"version", std::string(256, 'v')}, {"md5", kMd5}}, 601, kErrVersionNotDirName},
      // A directory of these names stops the index or the upgrades for good, or downloads among the data.
      {{{"version", ".log_index.tmp"}, {"md5", kMd5}}, 601, kErrVersionOwnName},
      {{{"version", ".upgrade"}, {"md5", kMd5}}, 601, kErrVersionOwnName},
      {{{"version", "metric"}, {"md5", kMd5}}, 601, kErrVersionOwnName},
      {{{"version", "kelvo"}, {"md5", kMd5}}, 601, kErrVersionOwnName},
  };
  for (const auto& c : cases) {
    const auto answer = Command(c.params);
    EXPECT_EQ(answer,
              (nlohmann::json{{"Code", c.code}, {"Success", false}, {"Error", c.error}, {"Result", nullptr}}))
        << answer.dump();
  }
  EXPECT_EQ(status_.Get(), Status::kIdle);
  EXPECT_TRUE(empty(agent_dir_.path()));
  EXPECT_TRUE(Records(kCallbackHandlerName).empty());
}

nlohmann::json answer(const std::string& curr, const std::string& status, const std::string& message) {
  return {
      {"Code", 200},
      {"Success", true},
      {"Error", ""},
      {"Result", {{"currVersion", curr}, {"status", status}, {"message", message}, {"type", "OZMO_AGENT"}}}};
}

TEST_F(Handle, OneUpgradeAtATimeAndTheRunningVersionIsAlwaysASuccess) {
  UpgradeOptions slow;
  slow.first_wait = 60s;  // Ended by the teardown.
  StartAgent(slow);
  EXPECT_EQ(Command({{"version", "1.5.0"}, {"md5", kMd5}}), answer("1.5.0", "1", "success"));
  EXPECT_EQ(Command({{"version", "2.0"}, {"md5", kMd5}}), answer("1.5.0", "2", "start upgrade"));
  EXPECT_EQ(status_.Get(), Status::kUpgrading);
  EXPECT_EQ(Command({{"version", "2.1"}, {"md5", kMd5}, {"type", "OZMO_AGENT"}}),
            answer("1.5.0", "2", "illegal status, may be upgrading"));
  EXPECT_EQ(Command({{"version", "1.5.0"}, {"md5", kMd5}}), answer("1.5.0", "1", "success"));
}

TEST_F(Handle, KubernetesModesAreNotUpgradedHere) {
  for (const char* mode : {"k8s", "mc_k8s", "k8s_helm", "mc_k8s_helm"}) {
    StartAgent([&](meta::Meta& m) { m.AgentMode = mode; });
    EXPECT_EQ(Command({{"version", "2.0"}, {"md5", kMd5}}),
              (nlohmann::json{{"Code", 404},
                              {"Success", false},
                              {"Error", "Upgrade of k8s mode not supported"},
                              {"Result", nullptr}}))
        << mode;
    EXPECT_EQ(Command({{"version", "1.5.0"}, {"md5", kMd5}}), answer("1.5.0", "1", "success")) << mode;
  }
  EXPECT_EQ(status_.Get(), Status::kIdle);
}

TEST(HandlerNames, DirectoryNames) {
  for (const char* ok : {"1.6.0", "1.6.0 beta", "v..1", "...", "-rf"}) EXPECT_TRUE(IsDirectoryName(ok)) << ok;
  // The explicit length 3 keeps the NUL inside the string. Without it the constructor would stop
  // at "a", which is a valid name.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/"), std::string("a\0b", 3), std::string(256, 'x')}) {
    EXPECT_FALSE(IsDirectoryName(bad)) << bad;
  }
}

TEST(HandlerNames, NamesOfTheAgentsOwnFiles) {
  const auto rolled = [](size_t n) {
    return spdlog::sinks::rotating_file_sink_st::calc_filename("ozmo-agent.log", n);
  };
  for (const std::string& own :
       {std::string(".log_index"), std::string(".log_index.tmp"), std::string(".upgrade"),
        std::string(".lock"), std::string("..."), std::string(".x"), std::string("metric"),
        std::string("ozmo-agent.log"), rolled(1), rolled(12), std::string("kelvo"),
        std::string(program_invocation_short_name)}) {
    EXPECT_TRUE(NamesOwnFile(own)) << own;
  }
  for (const char* other : {"1.6.0", "v..1", "-rf", "metric2", "Metric", "ozmo-agent.x.log",
                            "ozmo-agent..log", "ozmo-agent.1.log.gz", "kelvo-2.0", "veyraozmoctl.sh"}) {
    EXPECT_FALSE(NamesOwnFile(other)) << other;
  }
}

}  // namespace
}  // namespace ozmo::upgrade
