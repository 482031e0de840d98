// Host metadata: the one record that describes the agent and its host to the server, gathered at start-up,
// plus the table that maps instance ids to device ids for log shipping.
//
// Thread-safety: every public field is written only by Init, before any other task runs, and is read
// without a lock afterwards. Cid and the device-id tables are safe for concurrent use: a reader sees a whole
// old or new value, never a torn one. A table rebuild (StartRefresh, AddDid..., EndRefresh) is meant to be
// run by one task at a time; lookups made during it see the previously published table.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/result.h"

namespace ozmo::meta {

inline constexpr std::string_view kVersion = "1.5.0";

// The agent modes (AgentMode) of an agent that runs on Kubernetes, where the platform limits and upgrades it
// instead: neither the self-monitor nor the upgrade command runs there.
inline constexpr std::array<std::string_view, 4> kK8sModes = {"k8s", "mc_k8s", "k8s_helm", "mc_k8s_helm"};
inline bool IsK8sMode(std::string_view mode) {
  return std::find(kK8sModes.begin(), kK8sModes.end(), mode) != kK8sModes.end();
}
inline constexpr std::string_view kErrParameterEmpty = "parameter is empty";
// The interface list could not be read; the listing error follows the text.
inline constexpr std::string_view kErrNoInterfaceList =
    "Cannot get host ip address! Please use --localIp flag to specify the host ip!!";
// No interface has a usable IPv4 address.
inline constexpr std::string_view kErrNoIpv4 =
    "Cannot get host ip address! Please use --localIp flag to specify the host ip";

class Meta {
 public:
  using DidMap = std::unordered_map<std::string, std::string>;

  Meta() = default;
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;

  // Constant after Init. Cid and the device-id tables, which change later, sit in the private part.
  bool IsVpc = false;  // Never set by the agent.
  std::string VpcId;
  std::string Ip;
  std::string HostName;
  std::string Pid;
  std::string RegionId;
  std::string Namespace;
  std::string InstanceId;
  std::string Scope;
  std::string Uid;  // Never set by the agent.
  bool Debugging = false;
  std::string Version;
  std::string Env;
  std::string StartupMode;
  std::string AgentMode;
  std::string ZandorVersion;  // Never set by the agent.

  // The connection id the server gave in the last successful connect handshake; empty before it.
  std::string Cid() const;
  void SetCid(std::string cid);
  // Takes `cid` as one this host was given before the current one: an earlier run's, which the offset
  // index still names. Empty texts are ignored.
  void AddFormerCid(std::string cid);

  // Empties the table under construction.
  void StartRefresh();
  // Stores the pair in the table under construction, replacing an earlier device id for `instance_id`.
  // Fails with kErrParameterEmpty, storing nothing, when either text is empty.
  tools::Result<void> AddDid(std::string_view instance_id, std::string_view device_id);
  // Publishes a copy of the table under construction; the previous published table is dropped whole.
  void EndRefresh();
  // `instance_id` itself when it equals Cid; otherwise its device id in the published table, or empty.
  std::string GetDidByInstanceId(std::string_view instance_id) const;
  // The data id log shipping sends for a file registered under `instance_id`: GetDidByInstanceId, except
  // that every connection id this host was given before stands for the current Cid. Files keep the Cid of
  // their registration, so a server that hands out a new cid must not orphan them.
  std::string ResolveDataId(std::string_view instance_id) const;

 private:
  mutable std::mutex cid_mu_;
  std::string cid_;  // Guarded by cid_mu_.
  // Every earlier non-empty Cid; one entry per distinct id the server handed out. Guarded by cid_mu_.
  std::unordered_set<std::string> formerCids_;

  std::mutex did_mu_;
  DidMap didMap_;  // Guarded by did_mu_; the table under construction.
  // Published tables are immutable; EndRefresh swaps in a new one and readers copy the pointer. A mutex,
  // not std::atomic<std::shared_ptr>, whose libstdc++ 12 load() races with a following store.
  mutable std::mutex curr_mu_;
  std::shared_ptr<const DidMap> currDidMap_ = std::make_shared<const DidMap>();  // Guarded by curr_mu_.
};

// The process's record. Until Init has run it holds only defaults (empty texts, false flags).
Meta& Info();

// Fills Info from the host and the arguments. Ends the process (fatal log line, status 1) when the host's
// IPv4 address cannot be determined. An empty `vpc_id` is accepted here; the gateway client refuses it when
// the transport is created, which stops start-up there. Must run once, before any other task reads Info;
// a second call fails and leaves Info untouched.
tools::Result<void> Init(std::string scope, std::string region_id, std::string ns, bool debugging,
                         std::string vpc_id, std::string env, std::string startup_mode,
                         std::string agent_mode);

// One network interface as the host reports it.
struct NetInterface {
  // One address of the interface: its IP in text form (IPv4 or IPv6), or empty for a kind that carries no
  // IP, such as a link-layer address.
  struct Address {
    std::string ip;
  };

  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  // The interface's addresses in the order reported, or the error of listing them.
  tools::Result<std::vector<Address>> addresses = std::vector<Address>{};
};

// The host's interfaces ordered by interface index, each with its addresses. Per-interface listing errors
// do not occur with this reader: the system reports every address in one call.
tools::Result<std::vector<NetInterface>> ListInterfaces();

// The first IPv4 address of the first up, non-loopback interface that has one, in dotted-decimal form.
// Loopback addresses and IPv6 addresses are passed over; an IPv4-mapped IPv6 address counts as its IPv4
// form. An interface whose addresses could not be listed is logged as a warning and skipped. Errors:
// kErrNoInterfaceList followed by the listing error when `interfaces` is an error, kErrNoIpv4 when no
// interface yields an address.
tools::Result<std::string> SelectPrivateIp(const tools::Result<std::vector<NetInterface>>& interfaces);

// SelectPrivateIp over `interfaces`; on failure logs its error at fatal level, which ends the process.
std::string getPrivateIp(const tools::Result<std::vector<NetInterface>>& interfaces);
// The same over the host's own interfaces.
std::string getPrivateIp();

// The kernel's host name; empty, with a warning, when it cannot be read.
std::string getHostName();

// The process id in decimal.
std::string getPid();

}  // namespace ozmo::meta
