/*
 * Gets the processor count from the affinity mask and the processor record from cpuinfo, two
 * sources that do not depend on each other. The layout readers differ only in the keys, scan mode
 * and addend they hand to doNewCPU, and ReadCPU tries them until one succeeds. CPUStore keeps that
 * success, which NewCPU and GetCpuModel then share.
 */
#include "hardware/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>

#include "hardware/proc.h"
#include "hardware/utils.h"

namespace ozmo::hardware {
namespace {

// Kernels accept affinity masks up to this many processors.
constexpr int kMaxCpus = 1 << 16;

tools::Result<CPU> doNewCPU(const std::string& path, const std::string& name_key,
                            const std::string& count_key, bool whole_file, int64_t add) {
  auto values = ProcGetByKey(path, ":", {name_key, count_key}, whole_file);
  if (!values) return tools::Fail(values.error());
  std::optional<int64_t> count = ParseDecimal((*values)[count_key]);
  // Checks for a missing number before dereferencing it, then refuses a count whose sum would
  // overflow: with an addend of 1, the largest int64_t is rejected.
  if (!count || *count > std::numeric_limits<int64_t>::max() - add) {
    return tools::Failf("{} is not a decimal integer: \"{}\"", count_key, (*values)[count_key]);
  }
  return CPU{(*values)[name_key], *count + add};
}

int affinityCount() {
  // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from 1024
  // up to kMaxCpus. Any other error goes straight to the online count, with 1 as the last resort.
  for (int cpus = 1024; cpus <= kMaxCpus; cpus *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
    if (errno != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Taken while the program loads, before anything could change the affinity.
const int kStartupCpus = affinityCount();

}  // namespace

tools::Result<CPU> newCPU(const std::string& path) {
  return doNewCPU(path, "model name", "cpu cores", false, 0);
}

tools::Result<CPU> newCPUForSW(const std::string& path) {
  return doNewCPU(path, "cpu model", "cpus detected", false, 0);
}

tools::Result<CPU> newCPUForLoonson(const std::string& path) {
  // Indexes count from zero, so a last "processor" value of 7 gives 8.
  return doNewCPU(path, "cpu model", "processor", true, 1);
}

tools::Result<CPU> newCPUForARM(const std::string& path) {
  return doNewCPU(path, "Processor", "processor", true, 1);
}

tools::Result<CPU> ReadCPU(const std::string& path) {
  tools::Result<CPU> cpu = newCPU(path);
  if (!cpu) cpu = newCPUForSW(path);
  if (!cpu) cpu = newCPUForLoonson(path);
  if (!cpu) cpu = newCPUForARM(path);
  return cpu;
}

tools::Result<CPU> CPUStore::Get(const std::string& proc_root) {
  // Held across the file read too, so a concurrent first caller waits and then finds the record
  // stored.
  std::lock_guard lock(mu_);
  if (cpu_) return *cpu_;
  tools::Result<CPU> cpu = ReadCPU(proc_root + "/cpuinfo");
  if (cpu) cpu_ = *cpu;
  return cpu;
}

tools::Result<CPU> NewCPU() {
  static CPUStore store;
  return store.Get("/proc");
}

std::string GetCpuNum() { return std::to_string(kStartupCpus); }

std::string GetCpuModel() {
  tools::Result<CPU> cpu = NewCPU();
  return cpu ? cpu->Name : std::string();
}

}  // namespace ozmo::hardware
