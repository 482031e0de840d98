// The upgrade service: registers the "upgrade" command handler (handler.h), reports upgrade outcomes to
// the server, keeps the previous and the target version over the restart in the version file, and runs
// the upgrade script once no part of the agent is inside an unsafe section.
//
// Thread-safety: every public member is safe from any thread. The unsafe-point state has one lock, held
// for the whole run of an update action (up to the script's time limit); the upgrade status has a lock of
// its own, never taken while waiting for the other.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "channel/bash/bash.h"
#include "channel/veyra/veyra.h"
#include "tools/result.h"
#include "transport/transport.h"

namespace ozmo::upgrade {

inline constexpr char kUpgradeHandlerName[] = "upgrade";
inline constexpr char kCallbackHandlerName[] = "upgradeCallback";
inline constexpr char kVersionFile[] = ".upgrade";
inline constexpr char kLockFile[] = ".lock";
inline constexpr char kStartReportMessage[] = "kelvo start report";

// The upgrade status: idle, started after an upgrade (reports only), an upgrade in progress. Its number is
// what the reports and replies carry (StatusText).
enum class Status : int { kIdle = 0, kUpgraded = 1, kUpgrading = 2 };

// The status as the wire carries it: "0", "1" or "2".
inline std::string StatusText(Status status) { return std::to_string(static_cast<int>(status)); }

// The upgrade status with its own lock.
class UpgradeStatus {
 public:
  UpgradeStatus() = default;
  UpgradeStatus(const UpgradeStatus&) = delete;
  UpgradeStatus& operator=(const UpgradeStatus&) = delete;

  Status Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Sets the status to Status::kIdle.
  void Reset() {
    std::lock_guard lock(mu_);
    value_ = Status::kIdle;
  }
  // Runs `f(value)` with the lock held, so a check and a change of the status are one step.
  template <class F>
  auto Locked(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  Status value_ = Status::kIdle;  // Guarded by mu_.
};

// The process's upgrade status.
UpgradeStatus& ProcessStatus();

// The update action: runs the upgrade to `version` with the downloaded script at `script`.
using UpdateAction = std::function<void(const std::string& version, const std::string& script)>;

// Unsafe sections and the one pending upgrade that waits for them to close.
class UnsafePoint {
 public:
  UnsafePoint() = default;
  UnsafePoint(const UnsafePoint&) = delete;
  UnsafePoint& operator=(const UnsafePoint&) = delete;

  // Makes `update` the pending upgrade and runs it at once, in the calling thread, when no section is
  // open; otherwise the DeleteUnsafePoint that closes the last one runs it. Fails with "upgrade task
  // exists, version is <version>:" while another is pending or running.
  tools::Result<void> startUpgradeTask(const std::string& version, const std::string& script,
                                       UpdateAction update);

  void RegisterUnsafePoint(const std::string& name);
  void SetUnsafePoint(const std::string& name);
  void DeleteUnsafePoint(const std::string& name);
  // Whether an update action is running now; never waits.
  bool NeedWait() const { return stop_.load(); }

  // The open sections, over all names and of one name (0 for a name never seen).
  int Total() const;
  int Count(const std::string& name) const;

 private:
  struct UpdateParam {
    std::string version;
    std::string script;
  };

  void handleCallback();  // Runs the pending upgrade; lock_ must be held.

  mutable std::mutex lock_;  // Guards the state below.
  int total_ = 0;
  std::map<std::string, int> points_;
  UpdateAction update_;
  std::optional<UpdateParam> updateParam_;
  std::atomic<bool> stop_{false};  // Written under lock_.
};

struct UpgradeOptions {
  std::string dir;                             // The agent's directory; empty: tools::GetCurrentDirectory().
  UpgradeStatus* status = nullptr;             // Null: ProcessStatus().
  channel::bash::Channel* bash = nullptr;      // Null: the process's script channel.
  channel::veyra::Channel* veyra = nullptr;    // Null: the process's download channel.
  std::chrono::milliseconds first_wait{1000};  // Before the first download of an accepted upgrade.
  std::chrono::milliseconds retry_wait{1000};  // After each failed download attempt.
};

class Handler;

class Upgrade {
 public:
  // Builds the service and registers its "upgrade" handler with `transport`, which must outlive it.
  // Everything the options point to must outlive it too.
  static std::unique_ptr<Upgrade> New(transport::Transport& transport, UpgradeOptions options = {});
  Upgrade(const Upgrade&) = delete;
  Upgrade& operator=(const Upgrade&) = delete;
  // Closes the handler (later commands are answered "handler closed") and waits for its preparations.
  ~Upgrade();

  // Starts the handler's service and sends the start report: status Status::kUpgraded when the agent was
  // started with the startup mode "upgrade" (else Status::kIdle) and the versions of the version file.
  Upgrade* Start();

  // One "upgradeCallback" report to the server; failures are logged and dropped.
  void callback(Status status, const std::string& old_version, const std::string& new_version,
                const std::string& curr_version, const std::string& message, const std::string& type);

  tools::Result<void> startUpgradeTask(const std::string& version, const std::string& script,
                                       UpdateAction update) {
    return unsafePoint_.startUpgradeTask(version, script, std::move(update));
  }
  void RegisterUnsafePoint(const std::string& name) { unsafePoint_.RegisterUnsafePoint(name); }
  void SetUnsafePoint(const std::string& name) { unsafePoint_.SetUnsafePoint(name); }
  void DeleteUnsafePoint(const std::string& name) { unsafePoint_.DeleteUnsafePoint(name); }
  bool NeedWait() const { return unsafePoint_.NeedWait(); }

  // Writes "<old>,<new>" to the version file (mode 0755, truncated), then creates the empty lock file,
  // whose failure is ignored.
  tools::Result<void> recordVersionFile(const std::string& old_version, const std::string& new_version);
  // The old and new version of the version file, split at its first ","; the running version twice when
  // the file is missing, empty or has no ",".
  std::pair<std::string, std::string> readVersionFile() const;
  void resetStatus() { status_.Reset(); }
  // A failed upgrade to `version`: resets the status, logs `message` at warning level and sends it in a
  // callback with the current status, the running version as old and current one, `version` as new.
  void reportFailure(const std::string& version, const std::string& message);

  // The update action handed to startUpgradeTask: records the versions, then runs the script. A version
  // file that cannot be written is reported to the server (reportFailure); a failed script only logged.
  void updateAgent(const std::string& version, const std::string& script);

  const meta::Meta& info() const { return transport_.info(); }
  const std::string& dir() const { return dir_; }
  UpgradeStatus& status() { return status_; }
  const channel::veyra::Channel& veyra() const { return veyra_; }
  const UpgradeOptions& options() const { return options_; }

 private:
  Upgrade(transport::Transport& transport, UpgradeOptions options);

  transport::Transport& transport_;
  const UpgradeOptions options_;  // Constant after construction.
  const std::string dir_;
  UpgradeStatus& status_;
  channel::bash::Channel& bash_;
  channel::veyra::Channel& veyra_;
  UnsafePoint unsafePoint_;
  std::shared_ptr<Handler> handler_;  // Last: closed first.
};

}  // namespace ozmo::upgrade
