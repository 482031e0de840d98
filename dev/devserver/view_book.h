// What the web view shows of each agent beyond its counts: the sar figures of the last hour, the latest
// process and connection lines, and the last server calls with their answers. Kept in memory under the
// cid of the host that sent them, filled from the lines the server takes and the calls it makes. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devserver/datalines.h"
#include "devserver/records.h"

namespace ozmo::devserver {

// How far back the sar figures reach, counted from the newest line's time.
inline constexpr int64_t kSarWindowSeconds = 3600;
// At most this many sar samples per agent (one hour at one line a second).
inline constexpr size_t kMaxSarSamples = 3600;
// The server calls kept per agent.
inline constexpr size_t kMaxCalls = 20;

class ViewBook {
 public:
  ViewBook() = default;
  ViewBook(const ViewBook&) = delete;
  ViewBook& operator=(const ViewBook&) = delete;

  // Takes the lines of one accepted push of `handler` ("sarLog", "processLog", "networkLog"; others are
  // ignored). Lines that do not parse are counted and skipped.
  void AddLines(const std::string& cid, const std::string& handler, const std::vector<std::string>& lines);

  // Notes a server call sent to the host `cid` at Unix second `time`, and its answer: the agent's
  // Response document (`ok`) or the reason there is none.
  void AddCall(const std::string& cid, int64_t time, const std::string& handler, const StringMap& params,
               bool ok, const std::string& answer);

  // {"cid", "points":[{"time", "values":{name: number}}...], "skipped", "lastError"}: the samples whose
  // time is at least `since` (Unix seconds), oldest first.
  nlohmann::json SarJson(const std::string& cid, int64_t since) const;
  // {"cid", "time", "networkTime", "processes":[{"pid","ppid","start","user","state","cpu","mem",
  // "cmdline","comm","connections":[{"localIp","localPort","remoteIp","remotePort","state"}]}]}.
  nlohmann::json ProcessesJson(const std::string& cid) const;
  // [{"time","handler","params","ok","answer"}...], newest first; "answer" is the parsed Response
  // document when it is JSON, otherwise the text.
  nlohmann::json CallsJson(const std::string& cid) const;

 private:
  struct Call {
    int64_t time = 0;
    std::string handler;
    StringMap params;
    bool ok = false;
    std::string answer;
  };
  struct Entry {
    std::deque<SarSample> sar;
    ProcessSnapshot processes;
    NetworkSnapshot network;
    std::deque<Call> calls;
    uint64_t skipped = 0;  // Lines that did not parse.
    std::string last_error;
  };

  mutable std::mutex mu_;  // Guards entries_.
  std::map<std::string, Entry> entries_;
};

}  // namespace ozmo::devserver
