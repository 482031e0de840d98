// The name look-up of a dial: the gateway's host, an address or a DNS name, turned into the addresses to
// connect to within the dial's deadline. Names go to a resolver on one of a few look-up threads of the
// process, so a resolver that hangs costs a dial its deadline, not more.
//
// Thread-safety: LookupHost may be called from any number of tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/result.h"

struct addrinfo;

namespace ozmo::gateway {

// getaddrinfo's signature: how a dial turns a host name into addresses.
using Resolver =
    std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** out)>;

struct AddrInfoFree {
  void operator()(addrinfo* list) const;
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The stream-socket addresses of `host` and `port` by `deadline`. An address needs no resolver; a name goes
// to `resolve`, or to the system's resolver when it is null. Errors read "dial tcp: lookup <host>: " and the
// reason: the resolver's, "i/o timeout" when the deadline passed, "too many look-ups in progress".
tools::Result<AddrList> LookupHost(const std::string& host, uint32_t port, const Resolver& resolve,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace ozmo::gateway
