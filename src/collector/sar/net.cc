#include "collector/sar/net.h"

#include <array>

namespace ozmo::collector::sar {
namespace {

// The collector's nominal period, whatever time really passed between the samples.
constexpr double kPeriodSeconds = 10;

}  // namespace

bool isSelectedInterface(std::string_view name) {
  for (std::string_view part : {"eth", "em", "en", "venet"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

tools::Result<NetTable> parseNetDev(std::string_view content) {
  NetTable table;
  std::string bad;
  tools::ForEachLine(content, [&](std::string_view line) {
    if (!bad.empty()) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    std::string name;
    for (char c : line.substr(0, colon)) {
      if (c != ' ' && c != '\t') name.push_back(c);
    }
    // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets errs drop
    // fifo colls carrier compressed.
    std::array<std::uint64_t, 16> v{};
    std::array<std::string_view, v.size()> fields;
    bool ok = leadingFields(line.substr(colon + 1), fields) == fields.size();
    for (size_t i = 0; ok && i < v.size(); ++i) ok = tools::ParseNumber(fields[i], v[i]);
    if (!ok) {
      bad = name;
      return;
    }
    if (!isSelectedInterface(name)) return;
    table[name] = NetInfo{.rxBytesTotal = v[0],
                          .rxPacketsTotal = v[1],
                          .txBytesTotal = v[8],
                          .txPacketsTotal = v[9],
                          .errsTotal = v[2] + v[10],
                          .dropTotal = v[3] + v[11]};
  });
  if (!bad.empty()) return tools::Failf("malformed line of interface {}", bad);
  return table;
}

NetModule::NetModule(const std::string& proc_root)
    : BaseModule("traffic"), netDev_(proc_root + "/net/dev", nullptr, kMaxKernelRecord) {}

tools::Result<void> NetModule::collect() {
  isCurrentEffect_ = false;
  current_.reset();
  auto table = readParsed(netDev_, "net/dev", parseNetDev);
  if (!table) return tools::Fail(table.error());
  if (!table->empty()) {
    current_ = std::move(*table);
    isCurrentEffect_ = true;
  }
  return {};
}

tools::Result<void> NetModule::appendSar(std::string& out) {
  if (!isCurrentEffect_ || !current_) return tools::Fail(std::string(kErrNetNoData));
  if (!prev_) {
    prev_ = std::move(current_);
    current_.reset();
    isCurrentEffect_ = false;
    return {};
  }
  // The growth of each interface seen in both samples, summed.
  NetInfo g;
  for (const auto& [name, c] : *current_) {
    auto it = prev_->find(name);
    if (it == prev_->end()) continue;
    const NetInfo& p = it->second;
    g.rxBytesTotal += growth(c.rxBytesTotal, p.rxBytesTotal);
    g.rxPacketsTotal += growth(c.rxPacketsTotal, p.rxPacketsTotal);
    g.txBytesTotal += growth(c.txBytesTotal, p.txBytesTotal);
    g.txPacketsTotal += growth(c.txPacketsTotal, p.txPacketsTotal);
    g.errsTotal += growth(c.errsTotal, p.errsTotal);
    g.dropTotal += growth(c.dropTotal, p.dropTotal);
  }
  auto rate = [](std::uint64_t grown) { return static_cast<double>(grown) / kPeriodSeconds; };
  out += "traffic:bytin=";
  appendFixed2(out, rate(g.rxBytesTotal));
  out += ",bytout=";
  appendFixed2(out, rate(g.txBytesTotal));
  out += ",pktin=";
  appendFixed2(out, rate(g.rxPacketsTotal));
  out += ",pktout=";
  appendFixed2(out, rate(g.txPacketsTotal));
  out += ",pkterr=";
  appendFixed2(out, rate(g.errsTotal));
  out += ",pktdrp=";
  appendFixed2(out, rate(g.dropTotal));
  prev_ = std::move(current_);
  current_.reset();
  isCurrentEffect_ = false;
  return {};
}

}  // namespace ozmo::collector::sar
