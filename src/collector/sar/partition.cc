#include "collector/sar/partition.h"

#include <poll.h>
#include <sys/statfs.h>

#include <cerrno>

#include "collector/common/fields.h"
#include "tools/log.h"

namespace ozmo::collector::sar {
namespace {

namespace log = tools::log;

}  // namespace

tools::Result<FsStats> systemStatfs(const std::string& mount_point) {
  struct statfs st {};
  if (::statfs(mount_point.c_str(), &st) != 0) {
    return tools::Fail(tools::ErrnoError(fmt::format("statfs {}", mount_point), errno));
  }
  return FsStats{.bSize = static_cast<std::int64_t>(st.f_bsize),
                 .blocks = static_cast<std::uint64_t>(st.f_blocks),
                 .bFree = static_cast<std::uint64_t>(st.f_bfree),
                 .files = static_cast<std::uint64_t>(st.f_files),
                 .filesFree = static_cast<std::uint64_t>(st.f_ffree)};
}

std::vector<MountEntry> parseMountTable(std::string_view content) {
  std::vector<MountEntry> entries;
  tools::ForEachLine(content, [&](std::string_view line) {
    std::array<std::string_view, 4> fields;
    if (leadingFields(line, fields) == fields.size()) entries.push_back({fields[0], fields[1]});
  });
  return entries;
}

std::string decodeMountField(std::string_view field) {
  static constexpr struct {
    std::string_view escape;
    char c;
  } kEscapes[] = {{"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}, {"\\\\", '\\'}};
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size();) {
    bool decoded = false;
    if (field[i] == '\\') {
      for (const auto& e : kEscapes) {
        // Near the end of the field substr gives a shorter piece that equals no escape, so a
        // cut-off "\04" is copied as it stands. Decoded output is not scanned again: "\134040"
        // becomes the text "\040", not a blank.
        if (field.substr(i, e.escape.size()) == e.escape) {
          out.push_back(e.c);
          i += e.escape.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out.push_back(field[i++]);
  }
  return out;
}

PartitionModule::PartitionModule(const std::string& mtab_path, StatfsFunc statfs)
    : BaseModule("partition"), mtab_path_(mtab_path), statfs_(statfs ? std::move(statfs) : systemStatfs) {}

bool PartitionModule::tableUnchanged() {
  if (watch_ && watchedRead_) {
    // A kernel mount table reports a change since the last poll as an exceptional condition.
    pollfd p{.fd = watch_.get(), .events = POLLPRI, .revents = 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0) return true;
    if (ready > 0 && (p.revents & POLLNVAL) == 0) return false;
    watch_.reset();
    watchChecked_ = false;
  }
  watchedRead_ = false;
  if (watchChecked_) return false;
  // Opened before the read that follows, so a change after that read's start is reported.
  auto watch = tools::fs::Default().WatchChanges(mtab_path_);
  if (!watch) return false;  // Tried again next time: the read reports the error.
  watchChecked_ = true;
  watch_ = std::move(*watch);
  return false;
}

tools::Result<void> PartitionModule::collect() {
  current_.mnts.clear();
  isCurrentEffect_ = false;
  if (!tableUnchanged()) {
    watchedRead_ = false;
    mounts_.clear();
    std::string table;
    if (auto read = tools::fs::ReadWhole(tools::fs::Default(), mtab_path_, table); !read) return read;
    watchedRead_ = static_cast<bool>(watch_);
    for (const auto& mount : parseMountTable(table)) {
      if (mount.device.empty() || mount.device[0] != '/') continue;
      // The section keeps the point as the table writes it (escaped); statfs needs the real path.
      mounts_.push_back({std::string(mount.mountPoint), decodeMountField(mount.mountPoint)});
    }
  }
  for (const Mount& mount : mounts_) {
    auto stats = statfs_(mount.path);
    if (!stats) {
      log::Debug("partition: {} left out: {}", mount.mountPoint, stats.error().text());
      continue;
    }
    if (stats->bSize < 0 || stats->bSize % 1024 != 0) continue;
    current_.mnts.push_back(MntInfo{.mountPoint = mount.mountPoint,
                                    .bSize = stats->bSize,
                                    .bFree = stats->bFree,
                                    .blocks = stats->blocks,
                                    .iFree = stats->filesFree,
                                    .iTotal = stats->files});
    isCurrentEffect_ = true;
  }
  return {};
}

tools::Result<void> PartitionModule::appendSar(std::string& out) {
  if (!isCurrentEffect_) return tools::Fail(std::string(kErrPartitionNoData));
  for (size_t i = 0; i < current_.mnts.size(); ++i) {
    const MntInfo& m = current_.mnts[i];
    if (i > 0) out += '$';
    const auto bsize = static_cast<std::uint64_t>(m.bSize);
    const std::uint64_t bfree = bsize * m.bFree;
    const std::uint64_t bused = bsize * subOrZero(m.blocks, m.bFree);
    const std::uint64_t btotl = bsize * m.blocks;
    out += "partition@";
    common::AppendSarName(out, m.mountPoint);
    fmt::format_to(std::back_inserter(out), ":bfree={},bused={},btotl={}", bfree, bused, btotl);
    if (btotl == 0) {
      log::Debug("bTotal is zero");
      continue;
    }
    out += ",util=";
    appendFixed2(out, static_cast<double>(bused) * 100 / static_cast<double>(btotl));
    fmt::format_to(std::back_inserter(out), ",ifree={},itotl={}", m.iFree, m.iTotal);
    if (m.iTotal == 0) {
      log::Debug("iTotal is zero");
      continue;
    }
    out += ",iutil=";
    appendFixed2(out,
                 static_cast<double>(subOrZero(m.iTotal, m.iFree)) * 100 / static_cast<double>(m.iTotal));
  }
  return {};
}

}  // namespace ozmo::collector::sar
