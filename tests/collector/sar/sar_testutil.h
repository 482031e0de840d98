// Helpers of the system-activity tests: fixture trees copied to a scratch directory, a fake statfs and a
// log capture that may be read while another thread logs.
#pragma once

#include <spdlog/details/log_msg.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "collector/sar/partition.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/log.h"

namespace ozmo::testsupport {

inline std::string fixture(std::string_view name) {
  return std::string(OZMO_SOURCE_DIR) + "/tests/collector/sar/testdata/" + std::string(name);
}

// A scratch copy of fixture trees: proc/ and etc/mtab below root().
class Tree {
 public:
  explicit Tree(std::string_view base = "first") { Overlay(base); }
  void Overlay(std::string_view name) {
    std::filesystem::copy(
        fixture(name), dir_.path(),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  // Replaces the file at `rel` (below root) with `content`.
  void Put(std::string_view rel, std::string_view content) const {
    std::ofstream out(dir_.Join(rel), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void Remove(std::string_view rel) const { std::filesystem::remove(dir_.Join(rel)); }
  std::string proc() const { return dir_.Join("proc"); }
  std::string mtab() const { return dir_.Join("etc/mtab"); }

 private:
  testsupport::TempDir dir_;
};

// Statistics for the mount points of the fixture mount table; any other path fails as a missing one.
inline tools::Result<collector::sar::FsStats> fakeStatfs(const std::string& mount_point) {
  if (mount_point == "/")
    return collector::sar::FsStats{
        .bSize = 4096, .blocks = 1000, .bFree = 250, .files = 100, .filesFree = 40};
  if (mount_point == "/data") return collector::sar::FsStats{.bSize = 1024, .blocks = 2000, .bFree = 1000};
  if (mount_point == "/snap/odd") return collector::sar::FsStats{.bSize = 512, .blocks = 10};
  return tools::Failf("statfs {}: No such file or directory", mount_point);
}

}  // namespace ozmo::testsupport
