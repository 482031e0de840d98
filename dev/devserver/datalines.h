// Readers of the agent's data-file lines (docs/data_files.md) for the development server's web view: the
// sar line as named figures, the process and network lines as records. Pure functions, safe from any
// thread. A line that does not follow its grammar fails with a text saying where.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/result.h"

namespace ozmo::devserver {

// One sar line: its time and every figure, named "<section>.<key>" ("cpu.user", "mem.util") or, for a
// partition or disk, "partition@<mount>.<key>" and "io@<device>.<key>".
struct SarSample {
  int64_t time = 0;
  std::map<std::string, double> values;
};

struct ProcessRecord {
  int64_t pid = 0;
  int64_t ppid = 0;
  int64_t start = 0;
  std::string user;
  std::string state;
  double cpu = 0;
  double mem = 0;
  std::string cmdline;
  std::string comm;
};

struct ConnectionRecord {
  std::string local_ip;
  int64_t local_port = 0;
  std::string remote_ip;
  int64_t remote_port = 0;
  int64_t state = 0;  // The kernel's TCP state number.
};

struct ProcessSnapshot {
  int64_t time = 0;
  std::vector<ProcessRecord> processes;
};

struct NetworkSnapshot {
  int64_t time = 0;
  std::map<int64_t, std::vector<ConnectionRecord>> by_pid;
};

tools::Result<SarSample> ParseSarLine(std::string_view line);
tools::Result<ProcessSnapshot> ParseProcessLine(std::string_view line);
tools::Result<NetworkSnapshot> ParseNetworkLine(std::string_view line);

}  // namespace ozmo::devserver
