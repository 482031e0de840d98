// The /metrics page: the agent's own counters (tools/metrics.h) and its process figures, in the Prometheus
// text exposition format. Safe to serve from any thread.
#pragma once

#include <string>

#include "diag/diag.h"

namespace ozmo::diag {

inline constexpr char kMetricsPath[] = "/metrics";
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Samples the process figures of `proc_self` (normally "/proc/self") into the process's registry.
void SampleProcess(const std::string& proc_self = "/proc/self");

Reply metricsPage(const Request& request);

}  // namespace ozmo::diag
