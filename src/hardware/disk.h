// Root-disk usage of the inventory. Stateless.
#pragma once

#include <cstdint>
#include <string>

namespace ozmo::hardware {

struct DiskInfo {
  std::string Type;   // JSON "type": always empty.
  uint64_t All = 0;   // JSON "all": size in bytes.
  uint64_t Used = 0;  // JSON "used": All - Free.
  uint64_t Free = 0;  // JSON "free": free bytes, the superuser's reserve included.
};

// The figures of a file system of `blocks` blocks of `block_size` bytes, `free_blocks` of them free.
// Products beyond 64 bits saturate; Used never goes below 0.
DiskInfo DiskFromBlocks(uint64_t blocks, uint64_t free_blocks, uint64_t block_size);

// The figures of the file system holding `path`; all zero when its statistics cannot be read.
DiskInfo DiskUsage(const std::string& path);

// {"type":"","all":N,"used":N,"free":N}.
std::string EncodeDiskInfo(const DiskInfo& disk);

// EncodeDiskInfo of DiskUsage(path).
std::string GetDiskInfo(const std::string& path = "/");

}  // namespace ozmo::hardware
