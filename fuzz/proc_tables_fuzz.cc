// Feeds arbitrary bytes to the /proc parsers of the collectors: the TCP table, stat and status texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/network/network.h"
#include "collector/process/walkerimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ozmo::collector::network::ConnectionTable table;
  ozmo::collector::network::parseTcpTable(text, &table);
  for (const auto& [inode, c] : table) {
    (void)ozmo::collector::network::ipString(c.LocalAddress);
    (void)ozmo::collector::network::ipString(c.RemoteAddress);
  }
  (void)ozmo::collector::process::parseStat(text);
  (void)ozmo::collector::process::parseStatus(text);
  return 0;
}
