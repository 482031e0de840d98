#include "collector/common/roll.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "tools/fd.h"
#include "tools/log.h"
#include "tools/metrics.h"

namespace ozmo::collector::common {
namespace {

namespace log = tools::log;
namespace metrics = tools::metrics;

constexpr std::int64_t kMaskGrowLimit = 0xFFFF;  // The mask grows while at most this: up to 0x1FFFF.
constexpr std::int64_t kFastCallMs = 100;
constexpr std::int64_t kSlowCallMs = 800;
constexpr std::int64_t kReportEveryMs = 60 * 1000;

// Entries are never removed, so references handed out stay valid. Never freed: writes may run at exit.
struct Registry {
  std::shared_mutex rollFilesLock;  // Guards the map, not the controllers.
  std::unordered_map<std::string, std::unique_ptr<RollController>> rollFiles;
};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True once a minute at most per `last` (0: never told yet); stamps `last` when it answers true.
bool timeToTell(std::int64_t& last) {
  const std::int64_t now = steadyMillis();
  if (last != 0 && now - last < kReportEveryMs) return false;
  last = now;
  return true;
}

// rolloverIfNeeded with the deferral, and with the size when the caller knows it; the caller holds
// `ctl.lock`. Returns whether the file was rolled.
bool rollOrDefer(RollController& ctl, const std::string& full_path, const std::string& rolled_full_path,
                 std::int64_t size_limit, const RolledCopyPending& pending,
                 const UnshippedBytes& unshipped_bytes, std::optional<std::int64_t> known_size) {
  auto size = known_size ? tools::Result<std::int64_t>(*known_size) : getFileSize(full_path);
  if (!size) {
    if (!size.error().Is(tools::ErrorKind::kNotFound)) {
      log::Warn("get file[{}] size wrong, error : {}", full_path, size.error().text());
    }
    return false;
  }
  if (*size < size_limit) return false;
  // The rolled copy is kept while shipping still reads it: replacing it would drop those lines.
  const bool unshipped = pending && pending();
  if (unshipped && *size < RollHardCap(size_limit)) {
    if (!ctl.deferring && timeToTell(ctl.lastDeferLogMs)) {
      log::Info("data file {}: roll deferred, {} still holds lines not shipped", full_path, rolled_full_path);
    }
    ctl.deferring = true;
    metrics::Get(metrics::kDataFileRollsDeferred, {{"file", std::filesystem::path(full_path).filename()}})
        .Add();
    return false;
  }
  ctl.deferring = false;
  // Asked before the rename, while the copy it replaces is still there.
  const std::int64_t dropping = unshipped && unshipped_bytes ? unshipped_bytes() : 0;
  if (auto moved = rollover(full_path, rolled_full_path); !moved) {
    log::Warn("rename wrong : {}", moved.error().text());
    return false;
  }
  const std::string file = std::filesystem::path(full_path).filename();
  metrics::Get(metrics::kDataFileRolls, {{"file", file}}).Add();
  if (!unshipped) return true;
  metrics::Get(metrics::kDataFileRollDrops, {{"file", file}}).Add();
  ++ctl.dropped;
  ctl.droppedBytes += dropping;
  if (timeToTell(ctl.lastDropLogMs)) {
    log::Warn(
        "data file {} reached its roll cap while shipping was behind: rolled anyway, {} unshipped bytes of "
        "the replaced {} were dropped ({} such rolls)",
        full_path, ctl.droppedBytes, rolled_full_path, ctl.dropped);
    ctl.dropped = 0;
    ctl.droppedBytes = 0;
  }
  return true;
}

}  // namespace

std::int64_t RollHardCap(std::int64_t size_limit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t four = size_limit > kMax / 4 ? kMax : size_limit * 4;
  return std::max(four, kMinRollHardCap);
}

RollController& rollControllerFor(const std::string& full_path) {
  Registry& r = registry();
  {
    std::shared_lock lock(r.rollFilesLock);
    auto it = r.rollFiles.find(full_path);
    if (it != r.rollFiles.end()) return *it->second;
  }
  std::unique_lock lock(r.rollFilesLock);
  auto& slot = r.rollFiles[full_path];
  if (!slot) slot = std::make_unique<RollController>();
  return *slot;
}

bool isTooSoon(std::int64_t now_ms, RollController& ctl) {
  const std::int64_t count = ctl.invocationCounter++;
  if ((count & ctl.mask) == ctl.mask) {
    if (now_ms < ctl.lowerLimitForMaskMatch && ctl.mask <= kMaskGrowLimit) ctl.mask = ctl.mask * 2 + 1;
    ctl.lowerLimitForMaskMatch = now_ms + kFastCallMs;
    ctl.upperLimitForNoMaskMatch = now_ms + kSlowCallMs;
    return false;
  }
  if (now_ms > ctl.upperLimitForNoMaskMatch) {
    ctl.mask >>= 2;
    ctl.lowerLimitForMaskMatch = now_ms + kFastCallMs;
    ctl.upperLimitForNoMaskMatch = now_ms + kSlowCallMs;
    return false;
  }
  return true;
}

void RollBySizeIfNeeded(const std::string& full_path, const std::string& rolled_full_path,
                        std::int64_t size_limit) {
  RollBySizeIfNeeded(full_path, rolled_full_path, size_limit, RolledCopyPending());
}

bool RollBySizeIfNeeded(const std::string& full_path, const std::string& rolled_full_path,
                        std::int64_t size_limit, const RolledCopyPending& pending,
                        const UnshippedBytes& unshipped, std::optional<std::int64_t> known_size) {
  if (full_path.empty()) {
    log::Warn("full path file name is blank");
    return false;
  }
  if (rolled_full_path.empty()) {
    log::Warn("rolled full path file name is blank");
    return false;
  }
  if (size_limit < 1) {
    log::Warn("rolling file size wrong:{}", size_limit);
    return false;
  }
  RollController& ctl = rollControllerFor(full_path);
  std::lock_guard lock(ctl.lock);
  if (isTooSoon(nowMillis(), ctl)) {
    log::Debug("is too soon , no need to read file");
    return false;
  }
  return rollOrDefer(ctl, full_path, rolled_full_path, size_limit, pending, unshipped, known_size);
}

void rolloverIfNeeded(const std::string& full_path, const std::string& rolled_full_path,
                      std::int64_t size_limit) {
  RollController& ctl = rollControllerFor(full_path);
  std::lock_guard lock(ctl.lock);
  rollOrDefer(ctl, full_path, rolled_full_path, size_limit, RolledCopyPending(), UnshippedBytes(),
              std::nullopt);
}

tools::Result<void> rollover(const std::string& full_path, const std::string& rolled_full_path) {
  if (std::rename(full_path.c_str(), rolled_full_path.c_str()) != 0) {
    return tools::Fail(tools::ErrnoError(fmt::format("rename {} {}", full_path, rolled_full_path), errno));
  }
  return {};
}

tools::Result<std::int64_t> getFileSize(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the collector. O_NOFOLLOW: a planted link
  // must not make root open (a device, say) what it names.
  tools::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    const int err = errno;
    tools::Error e = tools::ErrnoError(fmt::format("open {}", path), err);
    // The usual case before a collector's first write, and no failure.
    if (err == ENOENT) e = tools::Error(tools::ErrorKind::kNotFound, e.text());
    return tools::Fail(e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tools::Fail(tools::ErrnoError(fmt::format("stat {}", path), errno));
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace ozmo::collector::common
