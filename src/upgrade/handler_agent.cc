// The agent-upgrade members of the "upgrade" handler: the answer for a checked command and the preparation
// of an accepted one.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "meta/meta.h"
#include "tools/file.h"
#include "tools/log.h"
#include "upgrade/handler.h"
#include "upgrade/upgrade.h"

namespace ozmo::upgrade {
namespace {

namespace log = tools::log;

}  // namespace

transport::Response Handler::handleKelvoAgentUpgrade(const std::string& version, const std::string& md5) {
  constexpr transport::CodeType kOk = transport::Code("OK");
  const meta::Meta& info = upgrade_->info();
  if (version == info.Version) {
    return transport::Response{kOk.Code, true, "",
                               createResponseResult(Status::kUpgraded, version, kMsgSuccess, kUpgradeType)};
  }
  if (meta::IsK8sMode(info.AgentMode)) {
    return transport::Response{transport::Code("HandlerNotFound").Code, false, kErrK8sNotSupported, nullptr};
  }
  return upgrade_->status().Locked([&](Status& status) {
    if (status != Status::kIdle) {
      return transport::Response{kOk.Code, true, "",
                                 createResponseResult(status, info.Version, kMsgBusy, kUpgradeType)};
    }
    const bool spawned = tasks_.Spawn("upgrade", [this, version, md5] { upgrade0(version, md5); });
    if (!spawned) {
      return transport::Response{transport::Code("ServerError").Code, false, "the upgrade handler is closing",
                                 nullptr};
    }
    version_ = version;
    status = Status::kUpgrading;
    return transport::Response{
        kOk.Code, true, "",
        createResponseResult(Status::kUpgrading, info.Version, kMsgStarted, kUpgradeType)};
  });
}

void Handler::upgrade0(const std::string& version, const std::string& md5) {
  const UpgradeOptions& options = upgrade_->options();
  // A closing agent abandons the preparation; the status goes with the process.
  if (closing_.WaitFor(options.first_wait)) return;

  tools::Result<std::string> script = tools::Fail("");
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    script = downloadFile(version, kScriptFile, kScriptFile);
    if (script) break;
    if (closing_.WaitFor(options.retry_wait)) return;
  }
  if (!script) {
    upgrade_->reportFailure(version,
                            fmt::format("download ctl file failed, {}, {}", script.error().text(), version));
    return;
  }

  tools::Result<std::string> program = tools::Fail("");
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    program = downloadFile(version, kProgramFile, kProgramObject);
    if (program) {
      auto same = tools::CheckMd5(*program, md5);
      if (same && *same) break;
      program = tools::Fail(same ? tools::Error("md5 not equal") : same.error());
    }
    if (closing_.WaitFor(options.retry_wait)) return;
  }
  if (!program) {
    upgrade_->reportFailure(version, fmt::format("download or check kelvo deploy file failed, {}, {}",
                                                 program.error().text(), version));
    return;
  }

  Upgrade* upgrade = upgrade_;
  auto handed = upgrade_->startUpgradeTask(
      version, *script,
      [upgrade](const std::string& v, const std::string& s) { upgrade->updateAgent(v, s); });
  if (!handed)
    upgrade_->reportFailure(version,
                            fmt::format("start upgrade task failed, {}, {}", handed.error().text(), version));
}

// The local and the object name differ for the program: version 1.2 is fetched from
// agent/<Env>/1.2/veyrakelvo and stored as <dir>/1.2/kelvo.
tools::Result<std::string> Handler::downloadFile(const std::string& version, const std::string& local_name,
                                                 const std::string& object_name) {
  auto path = createDestFileFullPath(version, local_name);
  if (!path) return path;
  const std::string key = createObzPath(version, object_name);
  const meta::Meta& info = upgrade_->info();
  if (auto got = upgrade_->veyra().Download(*path, info.RegionId, key, info.IsVpc); !got) {
    return tools::Fail(got.error());
  }
  return path;
}

std::string Handler::createObzPath(const std::string& version, const std::string& object_name) const {
  return fmt::format("agent/{}/{}/{}", upgrade_->info().Env, version, object_name);
}

tools::Result<std::string> Handler::createDestFileFullPath(const std::string& version,
                                                           const std::string& local_name) const {
  namespace fs = std::filesystem;
  // Depends on the name check in Handle: joining an absolute path would replace the agent's
  // directory, and ".." would leave it.
  const fs::path dir = fs::path(upgrade_->dir()) / version;
  std::error_code ec;
  // An existing directory is no error, so a repeated attempt reuses it. The mode is set separately
  // because creation applies the umask.
  fs::create_directories(dir, ec);
  if (ec) return tools::Failf("mkdir {}: {}", dir.string(), ec.message());
  fs::permissions(dir, fs::perms(0755), ec);  // Only the mode: a failure shows in the download.
  return (dir / local_name).string();
}

}  // namespace ozmo::upgrade
