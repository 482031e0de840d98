/*
 * Measures a file system with statvfs and encodes the figures as JSON. DiskUsage leaves the
 * arithmetic to DiskFromBlocks, and a failed statvfs yields a default DiskInfo that is encoded
 * like any other, so callers see no error.
 */
#include "hardware/disk.h"

#include <sys/statvfs.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace ozmo::hardware {
namespace {

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

}  // namespace

DiskInfo DiskFromBlocks(uint64_t blocks, uint64_t free_blocks, uint64_t block_size) {
  DiskInfo disk;
  disk.All = saturatingProduct(blocks, block_size);
  disk.Free = saturatingProduct(free_blocks, block_size);
  // Guards the unsigned subtraction against wrapping. With 100 blocks of 4096 bytes and 25 free,
  // Used is 409600 - 102400 = 307200.
  disk.Used = disk.All > disk.Free ? disk.All - disk.Free : 0;
  return disk;
}

DiskInfo DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {};
  // Block counts are in fragment units; f_bsize is only the preferred I/O size.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return DiskFromBlocks(st.f_blocks, st.f_bfree, unit);
}

std::string EncodeDiskInfo(const DiskInfo& disk) {
  nlohmann::ordered_json j = {
      {"type", disk.Type}, {"all", disk.All}, {"used", disk.Used}, {"free", disk.Free}};
  // The replace handler substitutes invalid UTF-8, where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string GetDiskInfo(const std::string& path) { return EncodeDiskInfo(DiskUsage(path)); }

}  // namespace ozmo::hardware
