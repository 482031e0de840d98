// The partition module ("partition"): space and inode use of every mounted block device, from the mount
// table and the file-system statistics of each mount point.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/sar/module.h"
#include "tools/fd.h"

namespace ozmo::collector::sar {

inline constexpr std::string_view kErrPartitionNoData = "partition : no data";

struct MntInfo {
  std::string mountPoint;  // As written in the mount table.
  std::int64_t bSize = 0;
  std::uint64_t bFree = 0;  // Including blocks reserved for the superuser.
  std::uint64_t blocks = 0;
  std::uint64_t iFree = 0;
  std::uint64_t iTotal = 0;
};

struct PartitionInfo {
  std::vector<MntInfo> mnts;
};

// What the module needs of the file-system statistics of one mount point.
struct FsStats {
  std::int64_t bSize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bFree = 0;
  std::uint64_t files = 0;
  std::uint64_t filesFree = 0;
};
using StatfsFunc = std::function<tools::Result<FsStats>(const std::string& mount_point)>;

// The statistics from the statfs system call.
tools::Result<FsStats> systemStatfs(const std::string& mount_point);

// The device and mount point of each line of a mount table with at least four fields, in table order.
struct MountEntry {
  std::string_view device;
  std::string_view mountPoint;
};
std::vector<MountEntry> parseMountTable(std::string_view content);

// A mount-table field with the escapes the table writes for blanks, tabs, line ends and backslashes
// ("\040", "\011", "\012", "\134", and "\\") decoded, as the C library's table reader does; any other
// backslash is kept.
std::string decodeMountField(std::string_view field);

class PartitionModule final : public BaseModule {
 public:
  // `statfs` empty means systemStatfs.
  explicit PartitionModule(const std::string& mtab_path = "/etc/mtab", StatfsFunc statfs = {});

  // Mounts of devices whose name begins with "/", with a block size that is a multiple of 1024. A mount
  // whose statfs fails is left out (with a debug line); the others still make the sample. A kernel mount
  // table (/etc/mtab is a link to one) is read again only when poll says it changed since the last read.
  tools::Result<void> collect() override;
  tools::Result<void> appendSar(std::string& out) override;

 private:
  // A mount of a block device in the table: its point as the table writes it, and the path statfs takes.
  struct Mount {
    std::string mountPoint;
    std::string path;
  };

  // Whether mounts_ still holds the table as it is.
  bool tableUnchanged();

  const std::string mtab_path_;
  const StatfsFunc statfs_;
  tools::UniqueFd watch_;      // The kernel table, polled for changes; closed for any other file.
  bool watchedRead_ = false;   // mounts_ was read while watch_ was open.
  bool watchChecked_ = false;  // The file was opened once to see whether it is a kernel table.
  std::vector<Mount> mounts_;  // Of the table's last read, in table order.
  PartitionInfo current_;
  bool isCurrentEffect_ = false;
};

}  // namespace ozmo::collector::sar
