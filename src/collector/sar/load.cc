#include "collector/sar/load.h"

namespace ozmo::collector::sar {

tools::Result<LoadInfo> parseLoadavg(std::string_view content) {
  std::array<std::string_view, 4> fields;
  if (leadingFields(content.substr(0, content.find('\n')), fields) < 4)
    return tools::Fail("fewer than 4 fields");
  LoadInfo info;
  if (!tools::ParseNumber(fields[0], info.load1) || !tools::ParseNumber(fields[1], info.load5) ||
      !tools::ParseNumber(fields[2], info.load15)) {
    return tools::Fail("malformed load averages");
  }
  std::string_view entities = fields[3];
  size_t slash = entities.find('/');
  if (slash == std::string_view::npos ||
      !tools::ParseNumber(entities.substr(0, slash), info.processRunning) ||
      !tools::ParseNumber(entities.substr(slash + 1), info.processTotal)) {
    return tools::Fail("malformed scheduling entities");
  }
  return info;
}

LoadModule::LoadModule(const std::string& proc_root)
    : BaseModule("load"), loadavg_(proc_root + "/loadavg", nullptr, kMaxKernelRecord) {}

tools::Result<void> LoadModule::collect() {
  isCurrentEffect_ = false;
  auto info = readParsed(loadavg_, "loadavg", parseLoadavg);
  if (!info) return tools::Fail(info.error());
  current_ = *info;
  isCurrentEffect_ = true;
  return {};
}

tools::Result<void> LoadModule::appendSar(std::string& out) {
  if (!isCurrentEffect_ || !current_) return tools::Fail(std::string(kErrLoadNoData));
  const LoadInfo& l = *current_;
  out += "load:load1=";
  appendFixed2(out, l.load1);
  out += ",load5=";
  appendFixed2(out, l.load5);
  out += ",load15=";
  appendFixed2(out, l.load15);
  fmt::format_to(std::back_inserter(out), ",runq={},plit={}", l.processRunning, l.processTotal);
  return {};
}

}  // namespace ozmo::collector::sar
