// The loopback address of an address family, port 0, for tests that bind sockets of both families.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ozmo::testsupport {

// Fills `a` with the loopback address of `family` (AF_INET or AF_INET6); gives its length.
inline socklen_t LoopbackAddress(int family, sockaddr_storage* a) {
  *a = {};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(a);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(a);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_loopback;
  return sizeof(sockaddr_in6);
}

}  // namespace ozmo::testsupport
