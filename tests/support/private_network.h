// Moves the calling thread (the test's main thread) into a network namespace of its own with loopback up,
// so that the sockets of tests running beside it do not show in its /proc/self/net tables. Needs the right
// to create namespaces; false when it is missing (the thread stays where it was).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ozmo::testsupport {

inline bool PrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return up;
}

}  // namespace ozmo::testsupport
