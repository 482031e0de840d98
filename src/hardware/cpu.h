// The processor part of the inventory: the processor count the agent may use and the processor record read
// from cpuinfo. Safe for concurrent use; the only state is the stored record of a CPUStore.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tools/result.h"

namespace ozmo::hardware {

struct CPU {
  std::string Name;        // Processor model text.
  int64_t Processors = 0;  // The count key's value plus the variant's addend.
};

// The four cpuinfo layouts, each reading the cpuinfo file at `path`. They fail when the file cannot be read,
// a key is missing, or the count is not a decimal integer.
// x86: "model name" and "cpu cores" of the first block.
tools::Result<CPU> newCPU(const std::string& path);
// Sunway: "cpu model" and "cpus detected" of the first block.
tools::Result<CPU> newCPUForSW(const std::string& path);
// Loongson: "cpu model" and the last "processor" index plus 1.
tools::Result<CPU> newCPUForLoonson(const std::string& path);
// ARM: the last "Processor" line and the last "processor" index plus 1.
tools::Result<CPU> newCPUForARM(const std::string& path);

// The first of the four layouts, in the order above, that reads `path`; the error of the last otherwise.
tools::Result<CPU> ReadCPU(const std::string& path);

// Holds the first record read successfully; a failed read stores nothing and is tried again by the next Get.
class CPUStore {
 public:
  CPUStore() = default;
  CPUStore(const CPUStore&) = delete;
  CPUStore& operator=(const CPUStore&) = delete;

  // The stored record, or ReadCPU of <proc_root>/cpuinfo, stored when it succeeds. Concurrent first calls
  // read once.
  tools::Result<CPU> Get(const std::string& proc_root);

 private:
  std::mutex mu_;
  std::optional<CPU> cpu_;  // Guarded by mu_; set at most once.
};

// The process's record from /proc/cpuinfo, read on the first successful call.
tools::Result<CPU> NewCPU();

// The number of processors in the process's affinity set as it was when the program started, in decimal.
std::string GetCpuNum();

// Name of NewCPU's record; empty when it fails.
std::string GetCpuModel();

}  // namespace ozmo::hardware
