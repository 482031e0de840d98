#include "collector/sar/sar.h"

#include <chrono>
#include <utility>

#include "collector/sar/cpu.h"
#include "collector/sar/io.h"
#include "collector/sar/load.h"
#include "collector/sar/memory.h"
#include "collector/sar/net.h"
#include "tools/env.h"
#include "tools/log.h"
#include "tools/metrics.h"
#include "tools/panic.h"

namespace ozmo::collector::sar {
namespace {

namespace log = tools::log;

}  // namespace

Collector::Collector(common::LogRegistrar* logstasher, CollectorOptions options)
    : logstasher_(logstasher), options_(std::move(options)) {
  modules_.push_back(std::make_unique<cpuModule>(options_.proc_root));
  modules_.push_back(std::make_unique<memModule>(options_.proc_root));
  modules_.push_back(std::make_unique<loadModule>(options_.proc_root));
  modules_.push_back(std::make_unique<netModule>(options_.proc_root));
  modules_.push_back(std::make_unique<partitionModule>(options_.mtab_path, options_.statfs));
  modules_.push_back(std::make_unique<ioModule>(options_.proc_root));
}

Collector::~Collector() = default;

tools::Result<void> Collector::DoStart() {
  worker_.Launch(Controller.Ctx(), [this](const service::Context& ctx) { run(ctx); });
  return {};
}

tools::Result<void> Collector::DoStop() {
  log::Info("os sar stop");
  worker_.Stop();
  return {};
}

void Collector::run(const service::Context& ctx) {
  tools::Guarded([&] {
    service::Ticker ticker(ctx, options_.period);
    while (ticker.Wait()) {
      log::Debug("sar : collect again");
      tools::metrics::CycleTimer timer("sar");
      Report();
    }
    log::Info("os sar done, stop");
  });
}

std::string Collector::buildLine() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string line = fmt::format("{}|", now);
  for (const auto& m : modules_) {
    if (!m->isEnabled()) {
      log::Debug("ignore module : {}", m->moduleName());
      continue;
    }
    if (auto collected = m->collect(); !collected) {
      log::Warn("module[{}] collect error:{}", m->moduleName(), collected.error().text());
      continue;
    }
    auto text = m->sar();
    if (!text) {
      log::Warn("module[{}] get sar info error:{}", m->moduleName(), text.error().text());
      continue;
    }
    line += *text;
    line += '|';
  }
  return line;
}

void Collector::Report() {
  std::string line = buildLine();
  if (data_path_.empty()) {
    const std::string dir =
        options_.data_directory.empty() ? tools::GetMetricDirectory() : options_.data_directory;
    data_path_ = dir + "/" + kDataFileName;
  }
  writer_.Write(data_path_, line, logstasher_, kHandlerName);
}

}  // namespace ozmo::collector::sar
