#include "gateway/tsutil.h"

#include <fmt/format.h>

#include <ctime>

namespace ozmo::gateway {

namespace {

constexpr size_t kFirstMarkDateSize = 23;

int64_t unixMillis(std::chrono::system_clock::time_point when) {
  // Truncated toward zero, as whole nanoseconds divided by a million.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() / 1'000'000;
}

}  // namespace

std::string DefaultTimeText(std::chrono::system_clock::time_point when) {
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Floor, not truncation, keeps the fraction non-negative before the epoch: -0.25 s splits into
  // -1 s and 750000000 ns.
  const auto whole = floor<seconds>(when);
  const int64_t fraction = std::chrono::duration_cast<nanoseconds>(when - whole).count();
  const std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);

  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction != 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns becomes "050000000", then "05".
    // A non-zero digit is certain here, so the search finds one.
    std::string digits = fmt::format("{:09d}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  const long offset_min = tm.tm_gmtoff / 60;
  // The sign is printed apart, so division and remainder work on a positive number: -210 minutes
  // gives "-0330".
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  const std::string offset =
      fmt::format("{}{:02d}{:02d}", offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  const std::string zone = tm.tm_zone != nullptr && tm.tm_zone[0] != '\0' ? tm.tm_zone : offset;
  fmt::format_to(std::back_inserter(out), " {} {}", offset, zone);
  return out;
}

TimestampUtil::TimestampUtil(Clock clock)
    : clock_(clock ? std::move(clock) : std::chrono::system_clock::now) {}

void TimestampUtil::Mark(const std::string& name) {
  if (!needMark_) return;
  const auto now = clock_();
  const int64_t now_ms = unixMillis(now);
  if (lastTimestamp_ == 0) {
    firstMarkDate_ = DefaultTimeText(now).substr(0, kFirstMarkDateSize);
    perfMap_[name] = 0;
  } else {
    perfMap_[name] = now_ms - lastTimestamp_;
  }
  lastTimestamp_ = now_ms;
}

std::string TimestampUtil::mapText() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, ms] : perfMap_) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}:{}", name, ms);
  }
  out += ']';
  return out;
}

std::string TimestampUtil::GetResult() const {
  if (!needMark_) return "do not need mark";
  return fmt::format("time statistics [reqId:{}, outerReqId:{}, firstMark:{}, info:{}]", reqId_, outerReqId_,
                     firstMarkDate_, mapText());
}

std::string TimestampUtil::GetResultV2() const {
  if (!needMark_) return "do not need mark";
  return fmt::format(
      "time statistics [reqId:{}, outerReqId:{}, vpcId:{}, processFlag:{}, ip:{}, firstMark:{}, info:{}]",
      reqId_, outerReqId_, vpcId_, processFlag_, ip_, firstMarkDate_, mapText());
}

}  // namespace ozmo::gateway
