#include "meta/meta.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "tools/log.h"

namespace ozmo::meta {
namespace {

namespace log = ozmo::tools::log;

// The dotted-decimal IPv4 form of an address text, if it has one and it is not a loopback address.
std::optional<std::string> usableIpv4(const std::string& text) {
  // Plain IPv4 is tried first, then IPv6 for the mapped form. Empty text, which ipText gives for
  // link-layer entries, fails both parses and so yields nothing.
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
  }
  // The address is in network byte order, so the first byte is the first octet on any host.
  // Testing it alone rules out the whole 127.x.x.x range, not just 127.0.0.1.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&v4);
  if (bytes[0] == 127) return std::nullopt;
  char out[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &v4, out, sizeof(out)) == nullptr) return std::nullopt;
  return std::string(out);
}

// The IP of a socket address as text; empty for families that carry none (link-layer and others).
std::string ipText(const sockaddr* addr) {
  char out[INET6_ADDRSTRLEN] = {};
  const void* src = nullptr;
  if (addr->sa_family == AF_INET) {
    src = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  } else if (addr->sa_family == AF_INET6) {
    src = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  } else {
    return {};
  }
  // The buffer is sized for the longest IPv6 text, so it fits either family.
  if (inet_ntop(addr->sa_family, src, out, sizeof(out)) == nullptr) return {};
  return out;
}

}  // namespace

std::string Meta::Cid() const {
  std::lock_guard lock(cid_mu_);
  return cid_;
}

void Meta::SetCid(std::string cid) {
  std::lock_guard lock(cid_mu_);
  // The old id is kept before it is overwritten, unless it is empty or unchanged. After "A", "B",
  // "A" the set holds both A and B while A is current again; that does no harm, because
  // ResolveDataId compares with the current id first.
  if (!cid_.empty() && cid_ != cid) formerCids_.insert(cid_);
  cid_ = std::move(cid);
}

void Meta::AddFormerCid(std::string cid) {
  if (cid.empty()) return;
  std::lock_guard lock(cid_mu_);
  formerCids_.insert(std::move(cid));
}

void Meta::StartRefresh() {
  std::lock_guard lock(did_mu_);
  // Clears only the working table; without this call, entries of the previous round would be
  // published again, including ids that are gone.
  didMap_.clear();
}

tools::Result<void> Meta::AddDid(std::string_view instance_id, std::string_view device_id) {
  if (instance_id.empty() || device_id.empty()) return tools::Fail(std::string(kErrParameterEmpty));
  std::lock_guard lock(did_mu_);
  didMap_.insert_or_assign(std::string(instance_id), std::string(device_id));
  return {};
}

void Meta::EndRefresh() {
  // The copy is made under did_mu_ and swapped in under curr_mu_, so readers wait only for a
  // pointer move, not for the copying of the map. A reader still holding the old table keeps it
  // alive until its lookup ends.
  std::shared_ptr<const DidMap> published;
  {
    std::lock_guard lock(did_mu_);
    published = std::make_shared<const DidMap>(didMap_);
  }
  std::lock_guard lock(curr_mu_);
  currDidMap_ = std::move(published);
}

std::string Meta::GetDidByInstanceId(std::string_view instance_id) const {
  std::string cid = Cid();
  // The connection id wins over any table entry with the same key. Before the first handshake both
  // texts can be empty, and the result is then empty too.
  if (instance_id == cid) return cid;
  std::shared_ptr<const DidMap> table;
  {
    std::lock_guard lock(curr_mu_);
    // Sharing ownership lets the search run without the lock. The pointer is never null, since it
    // starts out at an empty table.
    table = currDidMap_;
  }
  auto it = table->find(std::string(instance_id));
  return it == table->end() ? std::string() : it->second;
}

std::string Meta::ResolveDataId(std::string_view instance_id) const {
  std::string did = GetDidByInstanceId(instance_id);
  // A current id or a table entry takes precedence over a former connection id. An empty id ends
  // here and is not looked up among the former ones.
  if (!did.empty() || instance_id.empty()) return did;
  std::lock_guard lock(cid_mu_);
  // With ids "A" then "B" handed out, a file registered under "A" resolves to "B". SetCid changes
  // the set and the current id under this same lock, so the two are seen in step.
  return formerCids_.count(std::string(instance_id)) != 0 ? cid_ : std::string();
}

Meta& Info() {
  static Meta instance;
  return instance;
}

tools::Result<void> Init(std::string scope, std::string region_id, std::string ns, bool debugging,
                         std::string vpc_id, std::string env, std::string startup_mode,
                         std::string agent_mode) {
  static std::atomic<bool> initialised{false};
  // The exchange lets exactly one caller through, even if two arrive together. The flag is set
  // before the fields are filled, so a refused call does not mean that the record is complete.
  if (initialised.exchange(true)) return tools::Fail("host metadata is already initialised");

  Meta& m = Info();
  m.Ip = getPrivateIp();
  m.HostName = getHostName();
  m.Pid = getPid();
  // The host name doubles as the instance id; if it cannot be read, both fields are empty and
  // start-up goes on.
  m.InstanceId = getHostName();
  m.VpcId = std::move(vpc_id);
  m.Debugging = debugging;
  m.Scope = std::move(scope);
  m.RegionId = std::move(region_id);
  m.Namespace = std::move(ns);
  m.Env = std::move(env);
  m.StartupMode = std::move(startup_mode);
  m.AgentMode = std::move(agent_mode);
  m.Version = std::string(kVersion);
  return {};
}

tools::Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return tools::Fail(tools::ErrnoError("getifaddrs", errno));
  // Frees the list on every way out. Names and addresses are copied into the result, so nothing
  // returned points into it.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, &freeifaddrs);

  std::vector<NetInterface> interfaces;
  // The system reports one entry per address, so an interface with several addresses appears
  // several times; entries are merged by device name.
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // An address label such as "eth0:1" belongs to its device.
    std::string name(entry->ifa_name);
    // Without a colon, find gives npos and substr keeps the whole name.
    name = name.substr(0, name.find(':'));
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NetInterface& i) { return i.name == name; });
    const bool link_entry = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET;
    if (it == interfaces.end()) {
      NetInterface added;
      added.name = name;
      added.index = static_cast<int>(if_nametoindex(name.c_str()));
      interfaces.push_back(std::move(added));
      // Taken anew because push_back may move the elements and invalidate the earlier iterator.
      it = interfaces.end() - 1;
      // Flags of the first entry stand in until a link entry, if one follows, replaces them.
      it->up = (entry->ifa_flags & IFF_UP) != 0;
      it->loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    } else if (link_entry) {
      // The link entry carries the device's own flags.
      it->up = (entry->ifa_flags & IFF_UP) != 0;
      it->loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    }
    // An entry without an address still lists its interface, just with nothing added here.
    if (entry->ifa_addr != nullptr) it->addresses->push_back({ipText(entry->ifa_addr)});
  }
  // An interface that vanished while listing has no index; it goes last.
  auto key = [](const NetInterface& i) { return i.index == 0 ? INT_MAX : i.index; };
  // Stable, so interfaces with equal keys, such as several without an index, stay in the order
  // reported.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [&](const NetInterface& a, const NetInterface& b) { return key(a) < key(b); });
  return interfaces;
}

tools::Result<std::string> SelectPrivateIp(const tools::Result<std::vector<NetInterface>>& interfaces) {
  if (!interfaces) return tools::Failf("{} {}", kErrNoInterfaceList, interfaces.error().text());
  for (const NetInterface& iface : *interfaces) {
    if (!iface.up || iface.loopback) continue;
    if (!iface.addresses) {
      log::Warn("{} get it's address error. {}", iface.name, iface.addresses.error().text());
      continue;
    }
    for (const NetInterface::Address& addr : *iface.addresses) {
      if (auto ip = usableIpv4(addr.ip)) return *ip;
    }
  }
  return tools::Fail(std::string(kErrNoIpv4));
}

std::string getPrivateIp(const tools::Result<std::vector<NetInterface>>& interfaces) {
  auto ip = SelectPrivateIp(interfaces);
  if (!ip) log::Fatal("{}", ip.error().text());
  // Reached only with a value: the fatal log call above ends the process on an error, and the
  // dereference depends on that.
  return *ip;
}

std::string getPrivateIp() { return getPrivateIp(ListInterfaces()); }

std::string getHostName() {
  // One byte beyond the longest host name leaves room for the terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name)) != 0) {
    log::Warn("Cannot get hostname: {}", tools::ErrnoError("gethostname", errno).text());
    return {};
  }
  // A truncated name need not be terminated.
  name[sizeof(name) - 1] = '\0';
  return name;
}

std::string getPid() { return std::to_string(getpid()); }

}  // namespace ozmo::meta
