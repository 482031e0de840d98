#include "diag/metrics.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/metrics.h"

namespace ozmo::diag {
namespace {

namespace metrics = tools::metrics;

// Fields of /proc/<pid>/stat after the command name, which may hold blanks and parentheses.
std::vector<std::string> statFields(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

double number(const std::vector<std::string>& fields, size_t field) {
  // Field numbers as proc(5) counts them: the state, the first after the name, is field 3.
  const size_t i = field - 3;
  if (i >= fields.size()) return 0;
  try {
    return std::stod(fields[i]);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void SampleProcess(const std::string& proc_self) {
  const auto fields = statFields(proc_self + "/stat");
  if (!fields.empty()) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    metrics::Get(metrics::kCpuSeconds).Set((number(fields, 14) + number(fields, 15)) / ticks);
    metrics::Get(metrics::kThreads).Set(number(fields, 20));
    metrics::Get(metrics::kResidentMemory).Set(number(fields, 24) * page);
  }
  std::error_code ec;
  double fds = 0;
  for (std::filesystem::directory_iterator it(proc_self + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  if (!ec) metrics::Get(metrics::kOpenFds).Set(fds - 1);  // Less the one this listing holds open.
}

Reply metricsPage(const Request&) {
  SampleProcess();
  return Reply{200, kMetricsContentType, metrics::Default().Exposition()};
}

}  // namespace ozmo::diag
