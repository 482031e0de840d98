#include "collector/sar/net.h"

#include <array>

#include "tools/log.h"

namespace ozmo::collector::sar {
namespace {

namespace log = tools::log;

// The collector's nominal period, whatever time really passed between the samples.
constexpr double kPeriodSeconds = 10;

}  // namespace

bool isSelectedInterface(std::string_view name) {
  for (std::string_view part : {"eth", "em", "en", "venet"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

tools::Result<std::optional<netInfo>> parseNetDev(std::string_view content) {
  std::optional<netInfo> totals;
  std::string bad;
  forEachLine(content, [&](std::string_view line) {
    if (!bad.empty()) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    std::string name;
    for (char c : line.substr(0, colon)) {
      if (c != ' ' && c != '\t') name.push_back(c);
    }
    auto fields = splitFields(line.substr(colon + 1));
    // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets errs drop
    // fifo colls carrier compressed.
    std::array<std::uint64_t, 16> v{};
    bool ok = fields.size() >= v.size();
    for (size_t i = 0; ok && i < v.size(); ++i) ok = parseU64(fields[i], v[i]);
    if (!ok) {
      bad = name;
      return;
    }
    if (!isSelectedInterface(name)) return;
    if (!totals) totals.emplace();
    totals->rxBytesTotal += v[0];
    totals->rxPacketsTotal += v[1];
    totals->txBytesTotal += v[8];
    totals->txPacketsTotal += v[9];
    totals->errsTotal += v[2] + v[10];
    totals->dropTotal += v[3] + v[11];
  });
  if (!bad.empty()) return tools::Failf("malformed line of interface {}", bad);
  return totals;
}

netModule::netModule(const std::string& proc_root) : baseModule("traffic"), netDev_(proc_root + "/net/dev") {}

tools::Result<void> netModule::collect() {
  isCurrentEffect_ = false;
  current_.reset();
  auto totals = readParsed(netDev_, parseNetDev);
  if (!totals) {
    log::Warn("read net/dev wrong : {}", totals.error().text());
    return tools::Fail(totals.error());
  }
  if (*totals) {
    current_ = **totals;
    isCurrentEffect_ = true;
  }
  return {};
}

tools::Result<std::string> netModule::sar() {
  if (!isCurrentEffect_ || !current_) return tools::Fail(std::string(kErrNetNoData));
  if (!prev_) {
    prev_ = current_;
    current_.reset();
    isCurrentEffect_ = false;
    return std::string();
  }
  const netInfo& c = *current_;
  const netInfo& p = *prev_;
  auto rate = [](std::uint64_t cur, std::uint64_t prev) {
    return static_cast<double>(growth(cur, prev)) / kPeriodSeconds;
  };
  std::string out = "traffic:bytin=";
  appendFixed2(out, rate(c.rxBytesTotal, p.rxBytesTotal));
  out += ",bytout=";
  appendFixed2(out, rate(c.txBytesTotal, p.txBytesTotal));
  out += ",pktin=";
  appendFixed2(out, rate(c.rxPacketsTotal, p.rxPacketsTotal));
  out += ",pktout=";
  appendFixed2(out, rate(c.txPacketsTotal, p.txPacketsTotal));
  out += ",pkterr=";
  appendFixed2(out, rate(c.errsTotal, p.errsTotal));
  out += ",pktdrp=";
  appendFixed2(out, rate(c.dropTotal, p.dropTotal));
  prev_ = current_;
  current_.reset();
  isCurrentEffect_ = false;
  return out;
}

}  // namespace ozmo::collector::sar
