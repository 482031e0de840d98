#include "collector/common/datafile.h"

#include <utility>

#include "tools/env.h"

namespace ozmo::collector::common {

std::string DataFileName(std::string_view kind) {
  std::string name = "default-";
  name.append(kind);
  return name;
}

DataFile::DataFile(std::string directory, std::string_view kind, std::string handler_name,
                   LogRegistrar* logstasher, std::int64_t size_limit)
    : directory_(std::move(directory)),
      name_(DataFileName(kind)),
      handler_name_(std::move(handler_name)),
      logstasher_(logstasher),
      writer_(size_limit) {}

const std::string& DataFile::Path() {
  // The joined path contains at least "/default-", so an empty path_ can only mean "not resolved
  // yet".
  if (path_.empty()) path_ = (directory_.empty() ? tools::GetMetricDirectory() : directory_) + "/" + name_;
  return path_;
}

void DataFile::Write(std::string_view record) { writer_.Write(Path(), record, logstasher_, handler_name_); }

}  // namespace ozmo::collector::common
