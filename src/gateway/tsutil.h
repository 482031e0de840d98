// Named time marks of one exchange, so the debug log shows where its time went. A record belongs to the
// one task that handles the exchange and is not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace ozmo::gateway {

class TimestampUtil {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` gives the current time; the default reads the system clock.
  explicit TimestampUtil(Clock clock = {});

  // Records `name` with the milliseconds since the previous mark (0 for the first); does nothing unless
  // marking is on. A name marked again keeps its latest value.
  void Mark(const std::string& name);

  // "time statistics [reqId:..., outerReqId:..., firstMark:..., info:map[...]]", or "do not need mark".
  std::string GetResult() const;
  // As GetResult, with vpcId, processFlag and ip after outerReqId.
  std::string GetResultV2() const;

  uint64_t ReqId() const { return reqId_; }
  void SetReqId(uint64_t v) { reqId_ = v; }
  const std::string& OuterReqId() const { return outerReqId_; }
  void SetOuterReqId(std::string v) { outerReqId_ = std::move(v); }
  const std::string& VpcId() const { return vpcId_; }
  void SetVpcId(std::string v) { vpcId_ = std::move(v); }
  const std::string& ProcessFlag() const { return processFlag_; }
  void SetProcessFlag(std::string v) { processFlag_ = std::move(v); }
  const std::string& Ip() const { return ip_; }
  void SetIp(std::string v) { ip_ = std::move(v); }
  bool NeedMark() const { return needMark_; }
  void SetNeedMark(bool v) { needMark_ = v; }
  const std::map<std::string, int64_t>& PerfMap() const { return perfMap_; }
  // Local date and time of the first mark, 23 characters; empty before it.
  const std::string& FirstMarkDate() const { return firstMarkDate_; }

 private:
  std::string mapText() const;

  const Clock clock_;
  std::map<std::string, int64_t> perfMap_;  // Ordered, so the result text is stable.
  uint64_t reqId_ = 0;
  std::string outerReqId_;
  int64_t lastTimestamp_ = 0;  // Milliseconds since the epoch of the latest mark; 0 before the first.
  std::string firstMarkDate_;
  std::string vpcId_;
  std::string processFlag_;
  std::string ip_;
  bool needMark_ = false;
};

// `when` in local time as "2006-01-02 15:04:05.999999999 -0700 MST": the fraction of the second without
// trailing zeros (and without the dot when it is zero), then the zone offset and abbreviation.
std::string DefaultTimeText(std::chrono::system_clock::time_point when);

}  // namespace ozmo::gateway
