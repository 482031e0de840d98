#include "tools/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace ozmo::tools {
namespace {

std::string fallbackId() {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Seeded without std::random_device, which may draw on the same failing source.
  thread_local std::minstd_rand gen(static_cast<uint32_t>(
      nanos ^ static_cast<int64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()))));
  std::uniform_int_distribution<int> dist(0, 9999);
  return fmt::format("{}{}", nanos, dist(gen));
}

// 16 bytes from the kernel's generator: the same source the TLS library seeds from, without starting that
// library (its pages and heap) in an agent that speaks plain TCP.
bool randomBytes(unsigned char* b, size_t n) {
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::getrandom(b + have, n - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::string GetUUID() {
  unsigned char b[16];
  if (!randomBytes(b, sizeof(b))) return fallbackId();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace ozmo::tools
