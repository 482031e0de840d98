// The "upgrade" command handler: checks the server's command, answers at once, and for an accepted one
// prepares the upgrade in a task of its own (downloads the script and the program file into the version's
// directory, checks the digest) before handing it to the upgrade service's unsafe-point logic. The
// agent-upgrade members are defined in handler_agent.cc.
//
// Thread-safety: Handle may run on several connections at once; only the upgrade status lock orders them.
// A preparation uses only its own parameters.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "service/context.h"
#include "tools/result.h"
#include "tools/taskgroup.h"
#include "transport/handler.h"
#include "upgrade/upgrade.h"

namespace ozmo::upgrade {

inline constexpr char kUpgradeType[] = "OZMO_AGENT";
inline constexpr char kScriptFile[] = "veyraozmoctl.sh";
inline constexpr char kProgramFile[] = "kelvo";
inline constexpr char kProgramObject[] = "veyrakelvo";
inline constexpr int kDownloadAttempts = 3;

// Answer texts.
inline constexpr char kErrVersionEmpty[] = "version parameter is empty";
inline constexpr char kErrMd5Empty[] = "md5 parameter is empty";
inline constexpr char kErrTypeNotSupported[] = "Upgrade of the type not supported";
inline constexpr char kErrVersionNotDirName[] =
    "version parameter must be usable as one directory name (no \"/\" or NUL, not \".\" or \"..\", at most "
    "255 bytes)";
inline constexpr char kErrVersionOwnName[] =
    "version parameter must not name a file of the agent's directory (one that begins with \".\", "
    "\"metric\", the log file or the program)";
inline constexpr char kErrK8sNotSupported[] = "Upgrade of k8s mode not supported";
inline constexpr char kMsgSuccess[] = "success";
inline constexpr char kMsgBusy[] = "illegal status, may be upgrading";
inline constexpr char kMsgStarted[] = "start upgrade";

class Handler final : public transport::RequestHandler, public transport::ZgwRequestHandler {
 public:
  // `upgrade` must outlive the handler's tasks: Close ends them.
  explicit Handler(Upgrade* upgrade);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler() override { Close(); }

  using ZgwRequestHandler::Handle;
  transport::Response Handle(const transport::Request& request) override;
  transport::Response handleKelvoAgentUpgrade(const std::string& version, const std::string& md5);
  // The preparation of one accepted upgrade; runs in its own task.
  void upgrade0(const std::string& version, const std::string& md5);

  // The local path of the downloaded object, or the first error.
  tools::Result<std::string> downloadFile(const std::string& version, const std::string& local_name,
                                          const std::string& object_name);
  std::string createObzPath(const std::string& version, const std::string& object_name) const;
  // <dir>/<version>/<local_name>, after creating <dir>/<version> with its parents (mode 0755).
  tools::Result<std::string> createDestFileFullPath(const std::string& version,
                                                    const std::string& local_name) const;
  static nlohmann::json createResponseResult(Status status, const std::string& curr_version,
                                             const std::string& message, const std::string& type);

  // The target of the upgrade accepted last; the running version until then.
  std::string version() const;

  // Stops the adapter, wakes the preparations from their waits and joins them. Idempotent.
  void Close();

 private:
  Upgrade* const upgrade_;
  std::string version_;       // Guarded by the upgrade status lock.
  service::Context closing_;  // Cancelled by Close.
  tools::TaskGroup tasks_;    // Last: joined first.
};

// A running handler for `upgrade`.
std::shared_ptr<Handler> GetUpgradeHandler(Upgrade* upgrade);

// True when `version` can be one directory name.
bool IsDirectoryName(const std::string& version);
// True when the directory `version` beside the program would take a name the agent keeps there, or one
// whose download would replace the program.
bool NamesOwnFile(const std::string& version);

}  // namespace ozmo::upgrade
