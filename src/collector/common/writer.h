// The data-file writer every collector uses: appends one record as one line to its data file, rolls the
// file by size first, and registers it with log shipping so its new lines reach the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "collector/common/roll.h"
#include "tools/fd.h"
#include "tools/metrics.h"
#include "tools/result.h"

namespace ozmo::collector::common {

// What the writer needs of log shipping. Register must accept a file already registered under the same
// server and handler names again, without effect and without error.
class LogRegistrar {
 public:
  virtual ~LogRegistrar() = default;
  virtual tools::Result<void> Register(int file_type, const std::string& file_name,
                                       const std::string& server_name, const std::string& handler_name,
                                       const std::string& did) = 0;
  // True while log shipping follows `file_name` and its rolled copy `rolled_name` still holds lines it
  // has not sent: a roll now would replace them. Answers without waiting on the network.
  virtual bool RolledCopyPending(const std::string& file_name, const std::string& rolled_name) {
    (void)file_name;
    (void)rolled_name;
    return false;
  }
  // How many bytes of `rolled_name` log shipping has not sent; asked only when a roll is about to replace
  // a pending rolled copy anyway, for the warning about what was dropped.
  virtual std::int64_t UnshippedBytes(const std::string& file_name, const std::string& rolled_name) {
    (void)file_name;
    (void)rolled_name;
    return 0;
  }
};

// Thread-safety: Write may be called from several threads; calls for one path are serialised.
class BufferFileWriter {
 public:
  // `size_limit`: the bytes at which a data file is rolled. Below 1, rolling is off and every Write logs
  // a warning.
  explicit BufferFileWriter(std::int64_t size_limit = kDefaultRollingDataFileSize)
      : size_limit_(size_limit) {}
  BufferFileWriter(const BufferFileWriter&) = delete;
  BufferFileWriter& operator=(const BufferFileWriter&) = delete;

  // Appends `record` and "\n" to `full_path`, rolling the file first when it has reached
  // the size limit, and registers the file with `logstash` when one is given (it may be null; it must
  // outlive the call). Every failure is logged and swallowed: the record is then lost.
  //
  // While `logstash` answers that the ".1" copy still holds unshipped lines, the roll waits and the file
  // grows past the limit, up to RollHardCap of it; there it rolls anyway and warns.
  //
  // The first append of this writer to a path that already holds a file registers that file before the
  // roll check, so a file the offset index does not know (written just before a crash) is followed into
  // its rolled copy instead of being rolled away unseen.
  //
  // One record is one line: a line feed or carriage return inside `record` is written as a blank. The data
  // id given to `logstash` is the first "-"-separated piece of the file's base name, or the host's Cid
  // when that piece is "default". The file is created with mode 0600 and synced on every call; its
  // descriptor is kept for the next call while the path still names the same file (device and inode),
  // and the path is opened again after a roll, a removal or a replacement. A link in its place is not
  // followed.
  //
  // An append is whole or absent: a failed or short write (a full disk) cuts the file back to its size
  // before the append, and if even that fails the next append starts with a line end. The first append
  // of this writer to a path cuts away a last line without a line end (left by a crash). The first loss
  // of a path, and each change between losing and writing again, is logged, at most once a minute.
  void Write(const std::string& full_path, std::string_view record, LogRegistrar* logstash,
             const std::string& handler_name);

 private:
  struct PathState {
    std::mutex mu;                 // Serialises the appends of the path and guards the fields below.
    bool checked = false;          // The torn-line check of the first append is done.
    bool followed = false;         // Log shipping was given the file found at the first append.
    bool needsLineEnd = false;     // A failed append could not be cut back.
    bool reportedFailing = false;  // The state the last line about this path told.
    bool reported = false;         // Any line about this path yet.
    std::chrono::steady_clock::time_point lastReport{};
    std::uint64_t lost = 0;  // Records lost since the last line about this path.
    tools::UniqueFd fd;      // The path's file as last opened, kept between writes.
    dev_t dev = 0;           // Its identity, to tell whether the path still names it.
    ino_t ino = 0;
    // Set once, when the state is made: a cycle's append looks up neither.
    std::string rolled;                        // The path of the rolled copy.
    tools::metrics::Series* writes = nullptr;  // The path's count of appends.
  };
  PathState& stateFor(const std::string& full_path);
  // Registers the file found at `full_path` at this writer's first append to it (see Write).
  void followFoundFile(PathState& st, const std::string& full_path, LogRegistrar& logstash,
                       const std::string& handler_name, const std::string& did);
  void noteOutcome(PathState& st, const std::string& full_path, bool ok, const std::string& why);

  const std::int64_t size_limit_;  // Constant after construction.
  std::mutex mu_;                  // Guards the map; entries are never removed.
  std::unordered_map<std::string, std::unique_ptr<PathState>> states_;
};

}  // namespace ozmo::collector::common
