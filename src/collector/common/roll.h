// Size-based rolling of the collectors' data files: a file that has reached its limit is renamed to its
// rolled path (one generation, replaced by the next roll). An adaptive gate per path thins the size look-ups
// when one path is written in bursts. A roll that would replace a rolled copy still holding lines log
// shipping has not sent is deferred, up to a hard cap on the file's size.
//
// Thread-safety: RollBySizeIfNeeded may be called from any thread. The registry of controllers is guarded
// by a readers-writer lock, and each controller's mutex is held across its gate, size look-up and rename,
// so two rolls of one path never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tools/result.h"

namespace ozmo::collector::common {

// The size limit of a data file unless the configuration gives another ("data.file.size").
inline constexpr std::int64_t kDefaultRollingDataFileSize = 20971520;  // 20 MiB

// Initial gate mask of a new path: only every 16th call of a burst looks up the size.
inline constexpr std::int64_t kInitialRollMask = 15;

// The gate state of one path. Created on the first roll check of the path and kept for the process's life.
struct RollController {
  std::mutex lock;  // Guards the fields below.
  std::int64_t mask = kInitialRollMask;
  std::int64_t invocationCounter = 0;
  std::int64_t lowerLimitForMaskMatch = 0;    // Unix ms; a match before it means calls come fast.
  std::int64_t upperLimitForNoMaskMatch = 0;  // Unix ms; an unmatched call after it means calls slowed.
  // Deferred rolls: whether the last size look-up deferred one, the rolls made over unshipped lines since
  // the last warning and what they dropped, and when the last line about either was logged (steady ms; 0:
  // never).
  bool deferring = false;
  std::uint64_t dropped = 0;
  std::int64_t droppedBytes = 0;  // Unshipped bytes of the copies those rolls replaced.
  std::int64_t lastDeferLogMs = 0;
  std::int64_t lastDropLogMs = 0;
};

// Asked when a roll would replace the rolled copy: true while that copy still holds lines log shipping has
// not sent. Must answer from memory and the file system, never wait on the network.
using RolledCopyPending = std::function<bool()>;
// Asked just before a roll replaces a rolled copy that is still pending: how many of its bytes log
// shipping has not sent, for the warning about what the roll drops.
using UnshippedBytes = std::function<std::int64_t()>;

// The size from which a roll replaces a rolled copy even when it still holds unshipped lines: four times
// the limit, and at least the default limit, so that a small limit does not drop lines
// in an outage that the default would ride out: one process record can be hundreds of kilobytes.
inline constexpr std::int64_t kMinRollHardCap = kDefaultRollingDataFileSize;
std::int64_t RollHardCap(std::int64_t size_limit);

// Renames `full_path` to `rolled_full_path` when it is at least `size_limit` bytes, unless the path's gate
// answers that it is too soon to look. Empty paths and a limit below 1 are logged and do nothing. Failures
// are logged, never returned.
void RollBySizeIfNeeded(const std::string& full_path, const std::string& rolled_full_path,
                        std::int64_t size_limit);
// As above, and a roll is deferred while `pending` (when set) answers true and the file is below
// RollHardCap(size_limit); it is asked only when the file has reached the limit. A roll at the cap over
// unshipped lines is told in a warning, at most once a minute per path, with the bytes `unshipped` (when
// set) gave for the replaced copies since the last warning. `known_size`, when set, is the size of the
// regular file at `full_path` as the caller just saw it (its status, the writer's own check of the path),
// and stands for the size look-up. Returns whether the file was rolled.
bool RollBySizeIfNeeded(const std::string& full_path, const std::string& rolled_full_path,
                        std::int64_t size_limit, const RolledCopyPending& pending,
                        const UnshippedBytes& unshipped = {},
                        std::optional<std::int64_t> known_size = std::nullopt);

// The controller of `full_path`, created with the initial state if missing. The reference stays valid for
// the process's life; lock its `lock` before touching its fields.
RollController& rollControllerFor(const std::string& full_path);

// The gate. `now_ms` is Unix time in milliseconds; the caller holds `ctl.lock`. True when this call shall
// skip the size look-up.
bool isTooSoon(std::int64_t now_ms, RollController& ctl);

// The size check and the rename, without the gate. A missing file is no error and is not logged.
void rolloverIfNeeded(const std::string& full_path, const std::string& rolled_full_path,
                      std::int64_t size_limit);

// Renames `full_path` to `rolled_full_path`, replacing an existing file of that name.
tools::Result<void> rollover(const std::string& full_path, const std::string& rolled_full_path);

// The size in bytes of the file at `path`, from the status of the opened file. A missing file is a
// kNotFound error.
tools::Result<std::int64_t> getFileSize(const std::string& path);

}  // namespace ozmo::collector::common
