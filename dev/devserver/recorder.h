// The development server's output directory: "requests.jsonl" with one JSON line per call of the agent,
// and "<handler>.lines" with the shipped data lines of each log handler, one per line
// ("<handler>.unanswered.lines" holds again those of pushes the agent got no answer for). Files are appended
// to (a restarted server adds to what an earlier run wrote) and flushed after every record, so a reader
// sees a record before the agent gets its reply. Safe for concurrent use.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/records.h"
#include "tools/result.h"

namespace ozmo::devserver {

inline constexpr std::string_view kRequestsFile = "requests.jsonl";
inline constexpr std::string_view kLinesSuffix = ".lines";
// "<handler>.unanswered.lines": the lines of pushes taken but not answered (the server stopped before it
// answered, or the answer could not be written).
inline constexpr std::string_view kUnansweredInfix = ".unanswered";
inline constexpr std::string_view kInfoFile = "devserver.json";

class Recorder {
 public:
  // Creates `dir` with its parents and opens requests.jsonl.
  static tools::Result<std::unique_ptr<Recorder>> Open(const std::string& dir);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::string& dir() const { return dir_; }

  // One line of requests.jsonl.
  tools::Result<void> Request(const nlohmann::json& record);
  // The same for `record` with the member "params" set to `params` (see DumpLineWith).
  tools::Result<void> Request(const nlohmann::json& record, const StringMap& params);
  // Appends `lines` to "<handler>.lines"; a line feed or carriage return inside a line is written as \n or
  // \r so that every record stays one line. `handler` must be a plain file name.
  tools::Result<void> Lines(std::string_view handler, const std::vector<std::string>& lines);
  // Replaces devserver.json (the server's addresses, for scripts that start it on free ports).
  tools::Result<void> Info(const nlohmann::json& info);

 private:
  explicit Recorder(std::string dir);
  tools::Result<void> writeRequest(std::string line);
  // Opens "<dir>/<name>" for appending once and keeps it; caller holds mu_.
  tools::Result<std::FILE*> file(const std::string& name);

  const std::string dir_;  // Constant after construction.
  std::mutex mu_;          // Guards the files.
  std::map<std::string, std::FILE*> files_;
};

}  // namespace ozmo::devserver
