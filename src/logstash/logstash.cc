#include "logstash/logstash.h"

#include <chrono>

#include "tools/env.h"
#include "tools/file.h"
#include "tools/log.h"

namespace ozmo::logstash {
namespace {

namespace log = tools::log;

std::string defaultIndexPath() { return tools::GetCurrentDirectory() + "/" + kIndexFileName; }

}  // namespace

Config DefaultConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.PushPeriod = 10s;
  // Shorter than the push period to limit what a crash repeats: a position committed at second 10
  // is on disk by about second 13, so only a crash in between sends those lines again.
  c.RecordOffsetPeriod = 3s;
  c.IsEnabled = true;
  c.MaxBackupCountForFile = 2;
  return c;
}

Logstash::Logstash(Config config, transport::RequestInvoker& transport, Options options)
    : config_(config),
      info_(options.info != nullptr ? *options.info : meta::Info()),
      push_({.period = config_.PushPeriod,
             .cycle =
                 [this] {
                   watcherManager_->check();
                   // A tick's few lines do not pay for keeping the compressor's tables between ticks.
                   tools::ReleaseGzipCompressor();
                 },
             .thread_name = "logstash-push"}),
      record_({.period = config_.RecordOffsetPeriod,
               .cycle = [this] { offsetRecorder_->record(); },
               .thread_name = "logstash-record"}) {
  watcherManager_ = std::make_unique<FileWatcherManager>(config_.MaxBackupCountForFile, transport, info_);
  offsetRecorder_ = std::make_unique<FileOffsetRecorder>(
      *watcherManager_, *this, options.index_path.empty() ? defaultIndexPath() : options.index_path,
      options.data_dir);
}

Logstash::~Logstash() {
  push_.Stop();
  record_.Stop();
}

tools::Result<std::shared_ptr<FileMonitor>> Logstash::Register(int log_type, const std::string& file_name,
                                                               const std::string& server_name,
                                                               const std::string& handler_name,
                                                               const std::string& did) {
  if (file_name.empty()) return tools::Fail("file name is empty");
  if (server_name.empty()) return tools::Fail("server name is empty");
  if (handler_name.empty()) return tools::Fail("handler name is empty");
  if (did.empty()) return tools::Fail("did name is empty");

  std::lock_guard lock(rwLock_);
  const std::string key = server_name + handler_name;
  auto it = files_.find(key);
  // A duplicate is a success holding a null pointer, so callers test both. Index recovery relies
  // on it to leave an already followed file at its own position.
  if (it != files_.end() && it->second.Contains(file_name)) return std::shared_ptr<FileMonitor>();

  log::Debug("f: {}, did: {}", file_name, did);
  auto monitor = watcherManager_->Register(log_type, file_name, server_name, handler_name, did);
  if (!monitor) {
    log::Warn("register {} file to logstash err, {}", file_name, monitor.error().text());
    return monitor;
  }
  // Added only after the manager succeeds, so a failed registration leaves no entry and can be
  // tried again.
  if (it == files_.end()) it = files_.emplace(key, tools::Set<std::string>()).first;
  it->second.Add(file_name);
  return monitor;
}

void Logstash::removeLocked(tools::Set<std::string>& set, const std::string& file_name) {
  watcherManager_->Remove(file_name);
  set.Remove(file_name);
  log::Debug("remove watch, f: {}", file_name);
}

void Logstash::Remove(const std::string& server_name, const std::string& handler_name,
                      const std::string& file_name) {
  std::lock_guard lock(rwLock_);
  auto it = files_.find(server_name + handler_name);
  if (it == files_.end()) return;
  removeLocked(it->second, file_name);
}

void Logstash::RemoveAll(const std::string& server_name, const std::string& handler_name) {
  std::lock_guard lock(rwLock_);
  auto it = files_.find(server_name + handler_name);
  if (it == files_.end()) return;
  for (const std::string& file : it->second.Keys()) removeLocked(it->second, file);
  // Remove leaves an emptied set for reuse; here the key goes too.
  files_.erase(it);
}

tools::Result<void> Logstash::DoStart() {
  auto ctx = lifecycle_.Ctx();
  push_.Launch(ctx);
  offsetRecorder_->Recovery();
  recovered_ = true;
  record_.Launch(ctx);
  return {};
}

tools::Result<void> Logstash::DoStop() {
  push_.Stop();
  record_.Stop();
  offsetRecorder_->record();
  return {};
}

tools::Result<void> Logstash::Registrar::Register(int file_type, const std::string& file_name,
                                                  const std::string& server_name,
                                                  const std::string& handler_name, const std::string& did) {
  auto registered = owner_.Register(file_type, file_name, server_name, handler_name, did);
  if (!registered) return tools::Fail(registered.error());
  // A file new to this run is in the index before its writer rolls it or appends to it: a kill before the
  // record task's next pass left it out, and the next run rolled the file away unread. Not before the
  // first recovery, which must read the index this run has not yet written.
  if (*registered && owner_.recovered_) owner_.offsetRecorder_->record();
  return {};
}

// Asked whether the service runs or not: a stopped service keeps its chains and goes on from them when
// started again, so the lines of a rolled copy it has not sent are still to be kept.
bool Logstash::Registrar::RolledCopyPending(const std::string& file_name, const std::string& rolled_name) {
  return owner_.watcherManager().RolledCopyPending(file_name, rolled_name);
}

int64_t Logstash::Registrar::UnshippedBytes(const std::string& file_name, const std::string& rolled_name) {
  return owner_.watcherManager().UnshippedBytes(file_name, rolled_name);
}

}  // namespace ozmo::logstash
