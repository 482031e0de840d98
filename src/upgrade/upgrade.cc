#include "upgrade/upgrade.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tools/env.h"
#include "tools/fd.h"
#include "tools/log.h"
#include "upgrade/handler.h"

namespace ozmo::upgrade {
namespace {

namespace log = tools::log;

// What of a failed script's output goes into the log line; a script may print without bound.
constexpr size_t kMaxLoggedOutput = 64 * 1024;

// An output of 65,636 bytes keeps its first 65,536 and ends in "... (100 more bytes)".
std::string clip(const std::string& output) {
  if (output.size() <= kMaxLoggedOutput) return output;
  return fmt::format("{}... ({} more bytes)", output.substr(0, kMaxLoggedOutput),
                     output.size() - kMaxLoggedOutput);
}

// A write may take only part of the data, so the loop continues with the rest; an interrupted call
// is repeated and does not count as a failure.
tools::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tools::Fail(tools::ErrnoError("write " + path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

UpgradeStatus& ProcessStatus() {
  static UpgradeStatus* const status = new UpgradeStatus();  // Used by tasks until exit.
  return *status;
}

tools::Result<void> UnsafePoint::startUpgradeTask(const std::string& version, const std::string& script,
                                                  UpdateAction update) {
  std::lock_guard lock(lock_);
  if (stop_.load() || update_ || updateParam_) {
    return tools::Failf("upgrade task exists, version is {}:", version);
  }
  update_ = std::move(update);
  updateParam_ = UpdateParam{.version = version, .script = script};
  if (total_ != 0) {
    log::Info("[upgrade] not at safe point, {}", total_);
    return {};
  }
  log::Info("[upgrade] starting upgrade");
  handleCallback();
  return {};
}

void UnsafePoint::handleCallback() {
  stop_.store(true);
  // Taken out first: an action that throws still leaves no pending upgrade behind.
  UpdateAction update = std::move(update_);
  UpdateParam param = std::move(*updateParam_);
  update_ = nullptr;
  updateParam_.reset();
  struct ClearStop {
    std::atomic<bool>& stop;
    ~ClearStop() { stop.store(false); }
  } clear{stop_};
  if (update) update(param.version, param.script);
}

void UnsafePoint::RegisterUnsafePoint(const std::string& name) {
  std::lock_guard lock(lock_);
  // Keeps an existing count, so registering a name again while its section is open does not set it
  // to 0.
  points_.try_emplace(name, 0);
}

// The name needs no registration, as a new one starts at 0. During an update action this call
// blocks on lock_, so no section opens before the action ends.
void UnsafePoint::SetUnsafePoint(const std::string& name) {
  std::lock_guard lock(lock_);
  ++total_;
  ++points_[name];
  log::Info("[unsafePoint] set, {}", total_);
}

// Each delete must match an earlier set. With two sections open, the first delete leaves a total
// of 1 and the upgrade pending; the second reaches 0 and runs the action in its own thread,
// returning only after it.
void UnsafePoint::DeleteUnsafePoint(const std::string& name) {
  std::lock_guard lock(lock_);
  --total_;
  // A name never set gets 0, not -1: only the total remembers the extra delete.
  auto [it, added] = points_.try_emplace(name, 0);
  if (!added) --it->second;
  log::Info("[unsafePoint] delete, {}", total_);
  if (total_ == 0 && updateParam_) handleCallback();
}

int UnsafePoint::Total() const {
  std::lock_guard lock(lock_);
  return total_;
}

int UnsafePoint::Count(const std::string& name) const {
  std::lock_guard lock(lock_);
  auto it = points_.find(name);
  return it == points_.end() ? 0 : it->second;
}

std::unique_ptr<Upgrade> Upgrade::New(transport::Transport& transport, UpgradeOptions options) {
  std::unique_ptr<Upgrade> upgrade(new Upgrade(transport, std::move(options)));
  // Built after the service because it needs the finished object: its constructor reads the
  // running version through this pointer.
  upgrade->handler_ = GetUpgradeHandler(upgrade.get());
  transport.RegisterHandler(kUpgradeHandlerName, upgrade->handler_);
  return upgrade;
}

// The later members read options_ and not the parameter, which has been moved from, so options_
// must stay declared before them.
Upgrade::Upgrade(transport::Transport& transport, UpgradeOptions options)
    : transport_(transport),
      options_(std::move(options)),
      dir_(options_.dir.empty() ? tools::GetCurrentDirectory() : options_.dir),
      status_(options_.status ? *options_.status : ProcessStatus()),
      bash_(options_.bash ? *options_.bash : channel::bash::GetInstance()),
      veyra_(options_.veyra ? *options_.veyra : channel::veyra::GetInstance()) {}

Upgrade::~Upgrade() {
  // The transport received the handler too, so dropping handler_ need not destroy it. Close must
  // join the preparations while the members they use still exist.
  if (handler_) handler_->Close();
}

Upgrade* Upgrade::Start() {
  (void)handler_->Start();  // Running since it was built; its start cannot fail.
  const Status status = info().StartupMode == "upgrade" ? Status::kUpgraded : Status::kIdle;
  auto [old_version, new_version] = readVersionFile();
  callback(status, old_version, new_version, info().Version, kStartReportMessage, kUpgradeType);
  return this;
}

void Upgrade::callback(Status status, const std::string& old_version, const std::string& new_version,
                       const std::string& curr_version, const std::string& message, const std::string& type) {
  const transport::Uri uri = transport::NewUri(kCallbackHandlerName, transport::NoCompress, info());
  transport::Request request = transport::NewRequest(info());
  request.AddParam("oldVersion", old_version)
      .AddParam("newVersion", new_version)
      .AddParam("currVersion", curr_version)
      .AddParam("status", StatusText(status))
      .AddParam("message", message)
      .AddParam("type", type);
  auto response = transport_.Invoke(uri, request);
  if (!response) {
    log::Warn("invoke upgrade callback err, {}", response.error().text());
  } else if (!response->Success) {
    log::Warn("invoke upgrade callback failed, {}", response->Error);
  }
}

void Upgrade::reportFailure(const std::string& version, const std::string& message) {
  resetStatus();
  log::Warn("{}", message);
  const std::string& running = info().Version;
  callback(status_.Get(), running, version, running, message, kUpgradeType);
}

tools::Result<void> Upgrade::recordVersionFile(const std::string& old_version,
                                               const std::string& new_version) {
  const std::string path = dir_ + "/" + kVersionFile;
  tools::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) return tools::Fail(tools::ErrnoError("open " + path, errno));
  if (auto written = writeAll(fd.get(), old_version + "," + new_version, path); !written) return written;
  // Closed by hand because some write errors show only at close; release keeps the wrapper from
  // closing the descriptor twice.
  if (::close(fd.release()) != 0) return tools::Fail(tools::ErrnoError("close " + path, errno));
  const std::string lock_path = dir_ + "/" + kLockFile;
  tools::UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  return {};
}

std::pair<std::string, std::string> Upgrade::readVersionFile() const {
  std::ifstream in(dir_ + "/" + kVersionFile, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  const std::string content = in ? text.str() : std::string();
  // "1.0,1.1" gives 1.0 and 1.1; any further comma stays in the new version.
  if (size_t comma = content.find(','); !content.empty() && comma != std::string::npos) {
    return {content.substr(0, comma), content.substr(comma + 1)};
  }
  return {info().Version, info().Version};
}

void Upgrade::updateAgent(const std::string& version, const std::string& script) {
  log::Info("start to invoke upgrade, {}", version);
  if (auto recorded = recordVersionFile(info().Version, version); !recorded) {
    // Reported, not only logged: a version file that cannot be written fails every later upgrade too, and
    // the server hears of it from no start report.
    reportFailure(version, fmt::format("upgrade kelvo failed, record .upgrade file failed, {}",
                                       recorded.error().text()));
    return;
  }
  const meta::Meta& m = info();
  const std::vector<std::string> args = {"upgrade",   "-v", version, "-m", "upgrade", "-r", m.RegionId, "-n",
                                         m.Namespace, "-e", m.Env,   "-s", m.Scope,   "-a", m.AgentMode};
  channel::bash::ExecResult run = bash_.ExecScript(service::Background(), script, args);
  if (run.success) return;  // The status stays "upgrading" until the new agent starts.
  log::Warn("invoke upgrade script failed, {}, {} {}", script, clip(run.output), run.error);
  resetStatus();
}

}  // namespace ozmo::upgrade
