// The kernel's TCP tables (/proc/net/tcp and tcp6) as text: their entries parsed into connections by socket
// inode, and the addresses written as the connection lines show them.
//
// Thread-safety: plain functions and values; a table is not safe for concurrent change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/fs/fs.h"

namespace ozmo::collector::network {

// An IP address: 4 bytes for IPv4, 16 for IPv6.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;
};

// Dotted decimal for IPv4 and IPv4-mapped IPv6; otherwise eight lowercase hexadecimal groups with the
// longest run of two or more zero groups (the first on a tie) as "::".
std::string ipString(const IP& ip);
// The same at the end of `out`.
void appendIp(std::string& out, const IP& ip);

struct Connection {
  IP LocalAddress;
  uint16_t LocalPort = 0;
  IP RemoteAddress;
  uint16_t RemotePort = 0;
  uint64_t Inode = 0;
  unsigned State = 0;  // The kernel's TCP state, 1 (established) to 11 (closing).
};

// "<local address>|<local port>|<remote address>|<remote port>|<state>@*" at the end of `out`: a
// connection as the connection lines show it.
void appendConnection(std::string& out, const Connection& c);

// Socket inode to connection.
using ConnectionTable = std::unordered_map<uint64_t, Connection>;

// Adds the entries of a /proc/net/tcp or tcp6 text to `table`. Header, short and garbled lines, states
// outside 1..11 and inodes 0 and 1 are left out; an inode already in the table is kept.
void parseTcpTable(std::string_view text, ConnectionTable* table);
// Adds a socket the kernel's socket diagnostics told, as parseTcpTable adds its table line: `address_bytes`
// is 4 for the tcp table's sockets, 16 for tcp6's.
void addTcpSocket(const tools::fs::TcpSocket& socket, uint8_t address_bytes, ConnectionTable* table);

}  // namespace ozmo::collector::network
