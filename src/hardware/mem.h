// The memory part of the inventory. Stateless.
#pragma once

#include <string>

namespace ozmo::hardware {

// MemTotal of <proc_root>/meminfo in kibibytes with six decimals ("512.000000"); empty, after the warning
// "read proc/meminfo err:" with the error, when the file cannot be read or has no usable MemTotal line.
std::string GetMemSize(const std::string& proc_root = "/proc");

}  // namespace ozmo::hardware
