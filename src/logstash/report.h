// The request document of one log report: its lines, as the server reads them under the param "msgs" (a
// JSON array carried as a JSON string), built as a pass reads the lines.
//
// Thread-safety: pure functions; a ReportBody is used by one thread at a time (a pass hands a batch from
// its reader to its compressor and sender one after another).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ozmo::logstash {

// `lines` as a JSON array of tools::AppendJsonString strings, without whitespace.
std::string EncodeMsgs(const std::vector<std::string>& lines);

// The request document of one report, built as the lines are read: byte for byte what
// transport::EncodeRequest writes for a request with the given headers and the params "msgs" (EncodeMsgs
// of the lines) and "size", with each line escaped once, in place, instead of building both strings.
class ReportBody {
 public:
  void add(std::string_view line);
  size_t lines() const { return lines_; }
  size_t bytes() const { return bytes_; }  // Of the lines themselves.
  bool empty() const { return lines_ == 0; }
  std::string document(const std::map<std::string, std::string>& headers) const;

 private:
  std::string msgs_;  // The array's elements, already written as the content of the "msgs" string.
  size_t lines_ = 0;
  size_t bytes_ = 0;
};

}  // namespace ozmo::logstash
