// The log-shipping service: files are registered with it under a server name, a handler name and a data
// id; its push task runs the check pass that sends their new complete lines, and its record task keeps the
// offset index. One instance per agent; the service controller switches it under the key "logstash".
//
// Thread-safety: Register, Remove and RemoveAll are safe from any thread and exclusive with each other;
// Start and Stop are those of the lifecycle. Registrations work while the service is stopped.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "collector/common/writer.h"
#include "config/config.h"
#include "logstash/monitor.h"
#include "logstash/recorder.h"
#include "logstash/watcher_manager.h"
#include "meta/meta.h"
#include "service/lifecycle.h"
#include "service/periodic.h"
#include "tools/result.h"
#include "tools/set.h"
#include "transport/invoker.h"
#include "transport/transport.h"

namespace ozmo::logstash {

using Config = config::LogstashConfig;

// The service's defaults, those of the command line.
Config DefaultConfig();

struct Options {
  meta::Meta* info = nullptr;  // Null: meta::Info(). Must outlive the service.
  std::string index_path;      // Empty: the program directory's ".log_index".
  // The directory of the data files, the only one the index's records may name. Unset: the metric
  // directory; empty: none (the agent refused its metric directory), so recovery registers nothing.
  std::optional<std::string> data_dir;
};

class Logstash final : public service::LifeCycle, public service::LifeCycle0 {
 public:
  // `transport` must outlive the service.
  Logstash(Config config, transport::RequestInvoker& transport, Options options = {});
  Logstash(const Logstash&) = delete;
  Logstash& operator=(const Logstash&) = delete;
  // Ends both tasks.
  ~Logstash() override;

  // Follows `file_name` (a full path) and ships its lines under the two names and `did`, which is resolved
  // at every report. Gives the new head monitor, or null without an error when the file is already
  // registered under the two names (a single set lookup: no system call, no log line). Errors, checked in
  // this order: "file name is empty", "server name is empty", "handler name is empty", "did name is
  // empty"; the manager's registration errors (also logged).
  tools::Result<std::shared_ptr<FileMonitor>> Register(int log_type, const std::string& file_name,
                                                       const std::string& server_name,
                                                       const std::string& handler_name,
                                                       const std::string& did);
  // Stops following a file registered under the two names; nothing happens for names with no files.
  void Remove(const std::string& server_name, const std::string& handler_name, const std::string& file_name);
  // Stops following every file registered under the two names.
  void RemoveAll(const std::string& server_name, const std::string& handler_name);

  tools::Result<void> Start() override { return lifecycle_.Start(); }
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }

  // Starts the push task, runs the index recovery here, then starts the record task.
  tools::Result<void> DoStart() override;
  // Ends both tasks (a pass in progress finishes first) and writes the index once more, so a stop and
  // start sends no line twice.
  tools::Result<void> DoStop() override;

  // What the collectors' data-file writers register through. Lives as long as the service.
  collector::common::LogRegistrar* registrar() { return &registrar_; }

  FileWatcherManager& watcherManager() { return *watcherManager_; }
  FileOffsetRecorder& offsetRecorder() { return *offsetRecorder_; }
  const Config& config() const { return config_; }
  meta::Meta& info() { return info_; }

 private:
  class Registrar final : public collector::common::LogRegistrar {
   public:
    explicit Registrar(Logstash& owner) : owner_(owner) {}
    tools::Result<void> Register(int file_type, const std::string& file_name, const std::string& server_name,
                                 const std::string& handler_name, const std::string& did) override;
    bool RolledCopyPending(const std::string& file_name, const std::string& rolled_name) override;
    int64_t UnshippedBytes(const std::string& file_name, const std::string& rolled_name) override;

   private:
    Logstash& owner_;
  };

  // Remove's work for one file; the caller holds rwLock_.
  void removeLocked(tools::Set<std::string>& set, const std::string& file_name);

  const Config config_;
  meta::Meta& info_;
  std::unique_ptr<FileWatcherManager> watcherManager_;
  std::unique_ptr<FileOffsetRecorder> offsetRecorder_;
  Registrar registrar_{*this};

  std::atomic<bool> recovered_{false};  // The index was recovered once: writers' registrations record it.
  std::mutex rwLock_;                   // Guards files_; held by Register, Remove and RemoveAll.
  std::unordered_map<std::string, tools::Set<std::string>> files_;

  service::Controller lifecycle_{this};
  // Last: the tasks are joined before the members they use go.
  service::PeriodicTask push_;
  service::PeriodicTask record_;
};

// The transport as the invoker the watchers report through. `transport` must outlive it.
class TransportInvoker final : public transport::RequestInvoker {
 public:
  explicit TransportInvoker(transport::Transport& transport) : transport_(transport) {}
  tools::Result<transport::Response> Invoke(const transport::Uri& uri, transport::Request& request) override {
    return transport_.Invoke(uri, request);
  }
  tools::Result<transport::Response> InvokeEncoded(const transport::Uri& uri,
                                                   transport::EncodedRequest request) override {
    return transport_.InvokeEncoded(uri, std::move(request));
  }

 private:
  transport::Transport& transport_;
};

}  // namespace ozmo::logstash
