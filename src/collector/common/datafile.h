// The data file of one collector, "<directory>/default-<kind>": where it lives, the writer that appends
// to it and the log-shipping registration of each append.
//
// Thread-safety: not safe for concurrent use; a collector touches it from its task, or from a caller
// while the task is not running.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/common/writer.h"

namespace ozmo::collector::common {

// The base name of a collector's data file: "default-<kind>".
std::string DataFileName(std::string_view kind);

class DataFile {
 public:
  // `directory` empty: tools::GetMetricDirectory(), looked up when the path is first needed. `logstasher`
  // may be null (nothing is registered); otherwise it must outlive the data file. `size_limit`: the bytes
  // at which the file is rolled (BufferFileWriter).
  DataFile(std::string directory, std::string_view kind, std::string handler_name, LogRegistrar* logstasher,
           std::int64_t size_limit = kDefaultRollingDataFileSize);
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // The full path, resolved on the first call (a collector calls it from its start checks).
  const std::string& Path();
  // Appends one record as one line (BufferFileWriter::Write); failures are logged and the record lost.
  void Write(std::string_view record);

 private:
  const std::string directory_;  // Constant after construction.
  const std::string name_;
  const std::string handler_name_;
  LogRegistrar* const logstasher_;
  std::string path_;  // Empty until resolved.
  BufferFileWriter writer_;
};

}  // namespace ozmo::collector::common
