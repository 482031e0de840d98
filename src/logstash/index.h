// The offset index as data: one Record per followed file (where shipping stands in it) and the Index of a
// write, with their JSON codec. The file's framing (Base64 and a line feed), its writing and its reading at
// start are the recorder's. The grammar is in docs/log_index.md.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logstash/inode.h"
#include "tools/result.h"

namespace ozmo::logstash {

struct Record {
  int LogType = 0;
  std::string ServerName;
  std::string HandlerName;
  std::string FileFullPath;
  struct Inode Inode;
  int64_t Offset = 0;
  int64_t LastModified = 0;
  int64_t LastFileSize = 0;
  std::string Did;
};

struct Index {
  int64_t Timestamp = 0;
  std::vector<Record> Records;
};

// The JSON text of `index` as the file holds it (before Base64): keys in the order of the structs above, no
// whitespace, strings as tools::AppendJsonString writes them.
std::string EncodeIndex(const Index& index);
// An Index from its JSON text. Missing keys keep their zero values; a wrong type, a negative or
// out-of-range number, or a document that is not an object fails with an error naming it.
tools::Result<Index> DecodeIndex(std::string_view json);

}  // namespace ozmo::logstash
