// The operating-system description of the inventory. Stateless; starts at most one process per call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "hardware/utils.h"

namespace ozmo::hardware {

// The limit for the whole description, both sources together.
inline constexpr std::chrono::seconds kOsInfoTimeout{5};

// The description printed by "lsb_release -d" (run without a shell, standard output and standard error
// together), or, when that command fails, the release text of <etc_root>/issue read directly; empty when
// neither gives anything.
std::string GetOsInfo(const std::string& etc_root = "/etc", const CommandRunner& run = DefaultRunner());

// lsb_release output without its newlines, tabs and "Description:" labels.
std::string FormatLsbRelease(std::string_view output);

// An issue file's text without the "Kernel \r on an \m" line text, tabs and newlines.
std::string FormatIssue(std::string_view content);

}  // namespace ozmo::hardware
