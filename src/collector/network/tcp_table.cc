#include "collector/network/tcp_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "tools/log.h"
#include "tools/text.h"

namespace ozmo::collector::network {

namespace log = ozmo::tools::log;

namespace {

constexpr tools::CharSet kTableBlank(" ");
// Fields of a table line up to the inode.
constexpr int kTableFields = 10;

// Any byte that is not a hexadecimal digit counts as 0.
unsigned hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

uint64_t parseHex(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v << 4 | hexDigit(c);
  return v;
}

uint64_t parseDec(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(static_cast<unsigned char>(c) - '0');
  return v;
}

// "0100007F:0277": the address in 32-bit words of 8 digits, each word's bytes in reverse order.
bool parseAddress(std::string_view field, IP* ip, uint16_t* port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  ip->len = static_cast<uint8_t>(hex.size() / 2);
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    for (size_t k = 0; k < 4; ++k) {
      const char* d = hex.data() + word * 8 + k * 2;
      ip->bytes[word * 4 + (3 - k)] = static_cast<uint8_t>(hexDigit(d[0]) << 4 | hexDigit(d[1]));
    }
  }
  *port = static_cast<uint16_t>(parseHex(field.substr(colon + 1)) & 0xFFFF);
  return true;
}

void add(const Connection& c, ConnectionTable* table) {
  if (c.Inode == 0 || c.Inode == 1) return;  // Time-wait entries hold no socket.
  if (!table->try_emplace(c.Inode, c).second) log::Debug("dup inode : {}\n", c.Inode);
}

void parseLine(std::string_view line, ConnectionTable* table) {
  std::string_view f[kTableFields];
  for (int n = 0; n < kTableFields; ++n) {
    f[n] = tools::NextField(line, kTableBlank);
    if (line.empty()) return;            // No blank follows: the field is not taken, and the line is short.
    if (n == 0 && f[0] == "sl") return;  // The header.
  }
  const uint64_t state = parseHex(f[3]);
  if (state < 1 || state > 11) return;
  Connection c;
  c.State = static_cast<unsigned>(state);
  if (!parseAddress(f[1], &c.LocalAddress, &c.LocalPort) ||
      !parseAddress(f[2], &c.RemoteAddress, &c.RemotePort)) {
    return;
  }
  c.Inode = parseDec(f[9]);
  add(c, table);
}

void appendDecimal(std::string& out, unsigned v) {
  char d[10];
  size_t n = 0;
  do {
    d[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(d[--n]);
}

void appendIPv4(std::string& out, const uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0) out.push_back('.');
    appendDecimal(out, b[k]);
  }
}

}  // namespace

std::string ipString(const IP& ip) {
  std::string out;
  appendIp(out, ip);
  return out;
}

void appendIp(std::string& out, const IP& ip) {
  const uint8_t* b = ip.bytes.data();
  if (ip.len == 4) {
    appendIPv4(out, b);
    return;
  }
  if (ip.len != 16) {
    out.append("<nil>");
    return;
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) {
    appendIPv4(out, b + 12);
    return;
  }
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  int best = -1, best_len = 1;  // A single zero group is not shortened.
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    if (e - k > best_len) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  auto it = std::back_inserter(out);
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out.append("::");
      k += best_len - 1;
      continue;
    }
    if (k > 0 && k != best + best_len) out.push_back(':');
    fmt::format_to(it, "{:x}", g[k]);
  }
}

void appendConnection(std::string& out, const Connection& c) {
  appendIp(out, c.LocalAddress);
  out.push_back('|');
  appendDecimal(out, c.LocalPort);
  out.push_back('|');
  appendIp(out, c.RemoteAddress);
  out.push_back('|');
  appendDecimal(out, c.RemotePort);
  out.push_back('|');
  appendDecimal(out, c.State);
  out.append("@*");
}

void parseTcpTable(std::string_view text, ConnectionTable* table) {
  tools::ForEachLine(text, [table](std::string_view line) { parseLine(line, table); });
}

void addTcpSocket(const tools::fs::TcpSocket& socket, uint8_t address_bytes, ConnectionTable* table) {
  if (socket.state < 1 || socket.state > 11) return;
  Connection c;
  c.State = socket.state;
  c.LocalAddress.bytes = socket.local;
  c.LocalAddress.len = address_bytes;
  c.LocalPort = socket.local_port;
  c.RemoteAddress.bytes = socket.remote;
  c.RemoteAddress.len = address_bytes;
  c.RemotePort = socket.remote_port;
  c.Inode = socket.inode;
  add(c, table);
}

}  // namespace ozmo::collector::network
