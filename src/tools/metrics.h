// The agent's own counters and gauges, shown in the Prometheus text format by the diagnostics listener's
// /metrics page. Finding or creating a series takes the registry's lock; bumping one is a single atomic
// operation, so a hot path keeps the reference (`static auto& c = metrics::Get(...)`). References stay
// valid for the life of the registry; the process's registry is never destroyed.
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozmo::tools::metrics {

// Families the agent reports; their type and help text are in one table in metrics.cc.
inline constexpr char kCalls[] = "ozmo_calls_total";                 // {handler}
inline constexpr char kCallFailures[] = "ozmo_call_failures_total";  // {handler}
inline constexpr char kServerCalls[] = "ozmo_server_calls_total";    // {handler}
inline constexpr char kHeartbeats[] = "ozmo_heartbeats_total";       // Sent, whatever the outcome.
inline constexpr char kHeartbeatFailures[] = "ozmo_heartbeat_failures_total";
inline constexpr char kShippedLines[] = "ozmo_shipped_lines_total";                        // {handler}
inline constexpr char kShippedBytes[] = "ozmo_shipped_bytes_total";                        // {handler}
inline constexpr char kSkippedLines[] = "ozmo_skipped_lines_total";                        // {handler}
inline constexpr char kSkippedBytes[] = "ozmo_skipped_bytes_total";                        // {handler}
inline constexpr char kDataFileWrites[] = "ozmo_data_file_writes_total";                   // {file}
inline constexpr char kDataFileRolls[] = "ozmo_data_file_rolls_total";                     // {file}
inline constexpr char kDataFileRollsDeferred[] = "ozmo_data_file_rolls_deferred_total";    // {file}
inline constexpr char kDataFileRollDrops[] = "ozmo_data_file_roll_drops_total";            // {file}
inline constexpr char kCollectorCycles[] = "ozmo_collector_cycles_total";                  // {collector}
inline constexpr char kCollectorCycleSeconds[] = "ozmo_collector_cycle_seconds_total";     // {collector}
inline constexpr char kCollectorLastCycleSeconds[] = "ozmo_collector_last_cycle_seconds";  // {collector}
inline constexpr char kMonitorRunning[] = "ozmo_monitor_running";
inline constexpr char kMonitorStopped[] = "ozmo_monitor_services_stopped";
inline constexpr char kMonitorLastReason[] = "ozmo_monitor_last_reason_info";  // {reason}, always 1.
inline constexpr char kResidentMemory[] = "process_resident_memory_bytes";
inline constexpr char kCpuSeconds[] = "process_cpu_seconds_total";
inline constexpr char kOpenFds[] = "process_open_fds";
inline constexpr char kThreads[] = "process_threads";

enum class Type { kCounter, kGauge, kUntyped };

class Series {
 public:
  void Add(double n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Gives a family its type and help text; the first description of a name holds.
  void Describe(std::string_view name, Type type, std::string_view help);
  // The series `name` with `labels` (in the order given), created at 0 on first use. Names and label keys
  // outside [a-zA-Z0-9_:] have those characters replaced by '_'.
  Series& Get(std::string_view name, const Labels& labels = {});
  // The one series of `name` becomes {key="value"} 1, replacing the previous value's series.
  void SetInfo(std::string_view name, std::string_view key, std::string_view value);
  // Every family in the text exposition format, sorted by name, each with its HELP and TYPE lines.
  std::string Exposition() const;

 private:
  struct Family {
    Type type = Type::kUntyped;
    std::string help;
    std::map<std::string, std::unique_ptr<Series>> series;  // By rendered label set, "{k="v"}" or "".
  };
  Family& family(std::string_view name);  // Caller holds mu_.

  mutable std::mutex mu_;  // Guards families_; never held while a series is bumped.
  std::map<std::string, Family> families_;
};

// The process's registry, with the agent's families described.
Registry& Default();

inline Series& Get(std::string_view name, const Labels& labels = {}) { return Default().Get(name, labels); }
inline void SetInfo(std::string_view name, std::string_view key, std::string_view value) {
  Default().SetInfo(name, key, value);
}

// The series of the three collector families for one collector, looked up once by a collector that keeps
// them.
struct CycleSeries {
  explicit CycleSeries(std::string_view collector);
  Series& cycles;
  Series& seconds;
  Series& last;
};

// Times one cycle of `collector` from construction to destruction into the three collector families.
class CycleTimer {
 public:
  explicit CycleTimer(std::string collector)
      : collector_(std::move(collector)), start_(std::chrono::steady_clock::now()) {}
  // Into series looked up before; `series` must outlive the timer.
  explicit CycleTimer(const CycleSeries& series)
      : series_(&series), start_(std::chrono::steady_clock::now()) {}
  ~CycleTimer();
  CycleTimer(const CycleTimer&) = delete;
  CycleTimer& operator=(const CycleTimer&) = delete;

 private:
  const std::string collector_;  // Looked up at the end when no series are given.
  const CycleSeries* const series_ = nullptr;
  const std::chrono::steady_clock::time_point start_;
};

// A label value as the text format writes it inside quotes: backslash, quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace ozmo::tools::metrics
