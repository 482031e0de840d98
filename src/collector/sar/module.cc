/*
 * Renders a figure with two decimals at the end of the caller's string.
 */
#include "collector/sar/module.h"

#include <fmt/format.h>

#include <iterator>

namespace ozmo::collector::sar {

void appendFixed2(std::string& out, double value) {
  fmt::format_to(std::back_inserter(out), "{:.2f}", value);
}

}  // namespace ozmo::collector::sar
