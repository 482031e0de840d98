#include "tools/metrics.h"

#include <fmt/format.h>

#include <cmath>

namespace ozmo::tools::metrics {
namespace {

struct Description {
  const char* name;
  Type type;
  const char* help;
  bool labelled = true;  // Unlabelled families show 0 from the start.
};

// A family missing from this table still works through Get, but is shown as untyped and without a
// HELP line.
constexpr Description kAgentFamilies[] = {
    {kCalls, Type::kCounter, "Calls the agent made to the server, by handler name."},
    {kCallFailures, Type::kCounter, "Calls to the server that failed or were answered with Success false."},
    {kServerCalls, Type::kCounter, "Calls of the server that the agent served, by handler name."},
    {kHeartbeats, Type::kCounter, "Heartbeats sent to the server.", false},
    {kHeartbeatFailures, Type::kCounter, "Heartbeats that failed or were refused.", false},
    {kShippedLines, Type::kCounter, "Log lines shipped to the server, by handler name."},
    {kShippedBytes, Type::kCounter, "Bytes of log lines shipped to the server, by handler name."},
    {kSkippedLines, Type::kCounter, "Log lines skipped without shipping, by handler name."},
    {kSkippedBytes, Type::kCounter, "Bytes of log lines skipped without shipping, by handler name."},
    {kDataFileWrites, Type::kCounter, "Lines appended to the collectors' data files, by file."},
    {kDataFileRolls, Type::kCounter, "Data files rolled because they reached their size limit, by file."},
    {kDataFileRollsDeferred, Type::kCounter,
     "Size checks that deferred a roll because the rolled copy still held unshipped lines, by file."},
    {kDataFileRollDrops, Type::kCounter,
     "Rolls at the hard cap that replaced a rolled copy still holding unshipped lines, by file."},
    {kCollectorCycles, Type::kCounter, "Collection cycles run, by collector."},
    {kCollectorCycleSeconds, Type::kCounter, "Time spent in collection cycles, by collector."},
    {kCollectorLastCycleSeconds, Type::kGauge, "Duration of the last collection cycle, by collector."},
    {kMonitorRunning, Type::kGauge, "1 while the resource self-monitor's task runs.", false},
    {kMonitorStopped, Type::kGauge, "1 while the self-monitor holds the switchable services stopped.", false},
    {kMonitorLastReason, Type::kGauge, "The reason the self-monitor gave with its last action."},
    {kResidentMemory, Type::kGauge, "Resident memory of the agent in bytes.", false},
    {kCpuSeconds, Type::kCounter, "User and system CPU time of the agent in seconds.", false},
    {kOpenFds, Type::kGauge, "Open file descriptors of the agent.", false},
    {kThreads, Type::kGauge, "Threads of the agent.", false},
};

std::string cleanName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) c = '_';
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(0, "_");
  return out;
}

// The result is both the key in the series map and the text shown, so label order matters:
// {a="1",b="2"} and {b="2",a="1"} are two series. No labels give an empty string, not {}.
std::string renderLabels(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    std::string key = cleanName(labels[i].first);
    for (char& c : key) {
      if (c == ':') c = '_';  // Label names take no colon.
    }
    out += fmt::format("{}=\"{}\"", key, EscapeLabelValue(labels[i].second));
  }
  out.push_back('}');
  return out;
}

// NaN and the infinities are spelled out because fmt would write nan and inf; other values take
// the shortest form that reads back as the same double.
std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string_view typeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kUntyped:
      break;
  }
  return "untyped";
}

// HELP text escapes backslash and line feed only.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Registry::Family& Registry::family(std::string_view name) { return families_[cleanName(name)]; }

void Registry::Describe(std::string_view name, Type type, std::string_view help) {
  std::lock_guard lock(mu_);
  Family& f = family(name);
  // A family that Get created first is still untyped and without help, so a later description
  // attaches to it.
  if (f.type != Type::kUntyped || !f.help.empty()) return;
  f.type = type;
  f.help = help;
}

Series& Registry::Get(std::string_view name, const Labels& labels) {
  const std::string key = renderLabels(labels);
  std::lock_guard lock(mu_);
  auto& slot = family(name).series[key];
  if (!slot) slot = std::make_unique<Series>();
  return *slot;
}

// Clearing and refilling happen under one lock, so Exposition sees the old value or the new one,
// never both or neither.
void Registry::SetInfo(std::string_view name, std::string_view key, std::string_view value) {
  const std::string labels = renderLabels({{std::string(key), std::string(value)}});
  std::lock_guard lock(mu_);
  Family& f = family(name);
  f.series.clear();  // Nobody holds these: an info family is only written here.
  f.series[labels] = std::make_unique<Series>();
  f.series[labels]->Set(1);
}

// Series can still be bumped while this holds the lock, so the values are not a snapshot of one
// instant.
std::string Registry::Exposition() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [name, f] : families_) {
    // A family that is described but has no series yet is left out entirely.
    if (f.series.empty()) continue;
    if (!f.help.empty()) out += fmt::format("# HELP {} {}\n", name, escapeHelp(f.help));
    out += fmt::format("# TYPE {} {}\n", name, typeName(f.type));
    for (const auto& [labels, series] : f.series) {
      out += fmt::format("{}{} {}\n", name, labels, formatValue(series->Value()));
    }
  }
  return out;
}

CycleSeries::CycleSeries(std::string_view collector)
    : cycles(Get(kCollectorCycles, {{"collector", std::string(collector)}})),
      seconds(Get(kCollectorCycleSeconds, {{"collector", std::string(collector)}})),
      last(Get(kCollectorLastCycleSeconds, {{"collector", std::string(collector)}})) {}

CycleTimer::~CycleTimer() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const CycleSeries& series = series_ != nullptr ? *series_ : CycleSeries(collector_);
  series.cycles.Add();
  series.seconds.Add(seconds);
  series.last.Set(seconds);
}

Registry& Default() {
  static Registry* const registry = [] {
    auto* r = new Registry();  // Bumped by tasks until the process ends.
    for (const auto& d : kAgentFamilies) {
      // Calls go through r, not Default(): re-entering the initialisation of a static local is
      // undefined behaviour.
      r->Describe(d.name, d.type, d.help);
      if (!d.labelled) r->Get(d.name);
    }
    return r;
  }();
  return *registry;
}

}  // namespace ozmo::tools::metrics
