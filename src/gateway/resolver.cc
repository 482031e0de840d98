#include "gateway/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "gateway/errors.h"
#include "gateway/stream.h"
#include "gateway/workpool.h"

namespace ozmo::gateway {

namespace {

// One look-up on a look-up thread. The dial that asked may have given up by the time it ends, so the
// state is shared, and the addresses of an abandoned look-up are freed here.
struct Lookup {
  std::mutex mu;  // Guards the state below.
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  int sys_errno = 0;
  addrinfo* list = nullptr;
};

// The process's look-up threads: few, so a hanging resolver ties up a bounded number of them, and never
// destroyed, so none is joined at exit while it hangs.
WorkPool& lookupThreads() {
  static WorkPool* const pool = new WorkPool(2, 16, "gw-lookup");
  return *pool;
}

}  // namespace

void AddrInfoFree::operator()(addrinfo* list) const { ::freeaddrinfo(list); }

tools::Result<AddrList> LookupHost(const std::string& host, uint32_t port, const Resolver& resolve,
                                   std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  auto failed = [&](int rc, int err) {
    return tools::Failf("dial tcp: lookup {}: {}", host,
                        rc == EAI_SYSTEM ? SysErrorText(err) : std::string(gai_strerror(rc)));
  };
  // An address needs no resolver.
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &list) == 0) return AddrList(list);

  auto state = std::make_shared<Lookup>();
  Resolver call = resolve ? resolve : Resolver(::getaddrinfo);
  const bool queued = lookupThreads().TrySubmit([state, call, host, service, hints] {
    addrinfo* found = nullptr;
    const int rc = call(host.c_str(), service.c_str(), &hints, &found);
    const int err = errno;
    std::lock_guard lock(state->mu);
    state->done = true;
    if (state->abandoned) {
      if (rc == 0 && found != nullptr) ::freeaddrinfo(found);
      return;
    }
    state->rc = rc;
    state->sys_errno = err;
    state->list = rc == 0 ? found : nullptr;
    state->cv.notify_all();
  });
  if (!queued) return tools::Failf("dial tcp: lookup {}: too many look-ups in progress", host);
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    state->abandoned = true;
    return tools::Failf("dial tcp: lookup {}: {}", host, kErrIoTimeout);
  }
  if (state->rc != 0) return failed(state->rc, state->sys_errno);
  return AddrList(std::exchange(state->list, nullptr));
}

}  // namespace ozmo::gateway
