// The network-interface module ("traffic"): byte, packet, error and drop rates summed over the host's
// Ethernet-like interfaces, between two samples of <proc>/net/dev. Each interface's counters are
// differenced on their own, over the interfaces present in both samples, so an interface that comes or
// goes between samples neither adds its whole history nor hides the others' traffic.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "collector/sar/module.h"

namespace ozmo::collector::sar {

inline constexpr std::string_view kErrNetNoData = "net/dev : no data";

// The counters of one interface.
struct NetInfo {
  std::uint64_t rxBytesTotal = 0;
  std::uint64_t rxPacketsTotal = 0;
  std::uint64_t txBytesTotal = 0;
  std::uint64_t txPacketsTotal = 0;
  std::uint64_t errsTotal = 0;  // Receive plus transmit.
  std::uint64_t dropTotal = 0;  // Receive plus transmit.
};

// Whether an interface counts: its name holds "eth", "em", "en" or "venet" (eth0, ens33, em1, veth1a2b,
// venet0; not lo, docker0, bond0).
bool isSelectedInterface(std::string_view name);

// Selected interface name to its counters.
using NetTable = std::map<std::string, NetInfo, std::less<>>;

// The counters of the selected interfaces of a net/dev file's content; empty when no interface is
// selected. Every interface line needs its sixteen counters.
tools::Result<NetTable> parseNetDev(std::string_view content);

class NetModule final : public BaseModule {
 public:
  explicit NetModule(const std::string& proc_root = "/proc");

  tools::Result<void> collect() override;
  // Rates per second over the nominal 10-second period; empty on the first sample.
  tools::Result<void> appendSar(std::string& out) override;

 private:
  tools::fs::KeptFile netDev_;
  std::optional<NetTable> prev_;
  std::optional<NetTable> current_;
  bool isCurrentEffect_ = false;
};

}  // namespace ozmo::collector::sar
