#include "collector/sar/module.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <iterator>

namespace ozmo::collector::sar {

void appendFixed2(std::string& out, double value) {
  // Compiled once: a line holds some sixty figures, and parsing the format each time cost more than
  // rendering them.
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:.2f}"), value);
}

}  // namespace ozmo::collector::sar
