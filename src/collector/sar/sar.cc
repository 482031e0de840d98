#include "collector/sar/sar.h"

#include <fmt/compile.h>

#include <iterator>
#include <utility>

#include "collector/sar/cpu.h"
#include "collector/sar/io.h"
#include "collector/sar/load.h"
#include "collector/sar/memory.h"
#include "collector/sar/net.h"
#include "tools/clock.h"
#include "tools/log.h"
#include "tools/metrics.h"

namespace ozmo::collector::sar {
namespace {

namespace log = tools::log;

}  // namespace

Collector::Collector(common::LogRegistrar* logstasher, CollectorOptions options)
    : options_(std::move(options)),
      data_(options_.output_dir, "sar", kHandlerName, logstasher, options_.data_file_size),
      periodic_({.start_checks = [this]() -> tools::Result<void> {
                   (void)data_.Path();
                   return {};
                 },
                 .stop_log = "os sar stop",
                 .tasks = {{.period = options_.period,
                            .cycle =
                                [this] {
                                  log::Debug("sar : collect again");
                                  tools::metrics::CycleTimer timer(cycleSeries_);
                                  Report();
                                },
                            .thread_name = "sar",
                            .done_log = "os sar done, stop"}}}) {
  modules_.push_back(std::make_unique<CpuModule>(options_.proc_root));
  modules_.push_back(std::make_unique<MemModule>(options_.proc_root));
  modules_.push_back(std::make_unique<LoadModule>(options_.proc_root));
  modules_.push_back(std::make_unique<NetModule>(options_.proc_root));
  modules_.push_back(std::make_unique<PartitionModule>(options_.mtab_path, options_.statfs));
  modules_.push_back(std::make_unique<IoModule>(options_.proc_root));
}

Collector::~Collector() = default;

std::string Collector::buildLine() {
  std::string line;
  buildLineInto(line);
  return line;
}

void Collector::buildLineInto(std::string& line) {
  line.clear();
  fmt::format_to(std::back_inserter(line), FMT_COMPILE("{}|"), tools::UnixSeconds());
  for (const auto& m : modules_) {
    if (!m->isEnabled()) {
      log::Debug("ignore module : {}", m->moduleName());
      continue;
    }
    if (auto collected = m->collect(); !collected) {
      log::Warn("module[{}] collect error:{}", m->moduleName(), collected.error().text());
      continue;
    }
    const size_t start = line.size();
    if (auto appended = m->appendSar(line); !appended) {
      line.resize(start);
      log::Warn("module[{}] get sar info error:{}", m->moduleName(), appended.error().text());
      continue;
    }
    line += '|';
  }
}

void Collector::Report() {
  buildLineInto(line_);
  data_.Write(line_);
}

}  // namespace ozmo::collector::sar
