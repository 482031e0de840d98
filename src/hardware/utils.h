// Shared pieces of the inventory readers: bounded whole-file reads and directory scans (both through the
// file-system seam of tools/fs), and the seam through which external commands run. Stateless and safe to
// call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/command.h"
#include "tools/result.h"

namespace ozmo::hardware {

// Files larger than this are refused; inventory sources are a few hundred kilobytes at most.
inline constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

// Runs one program given as an argument vector (never through a shell) with a time limit, giving its
// standard output and standard error together. Tests replace it to play lspci, lsusb and lsb_release.
using CommandRunner = std::function<tools::CommandResult(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds timeout)>;

// tools::RunCommand.
const CommandRunner& DefaultRunner();

// The combined output of `argv` run by `run`; the run's error (a start failure, "exit status N",
// "signal: killed") when it did not exit with status 0.
tools::Result<std::string> getCommandOutput(const CommandRunner& run, const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout);

// The whole content of a file; an errno error, or an error for a file above kMaxFileSize.
tools::Result<std::string> ReadFile(const std::string& path);

// `text` with every occurrence of `from` (not empty) removed.
std::string RemoveAll(std::string text, std::string_view from);

// An optional sign and one or more decimal digits within the 64-bit range, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Answers true for an entry name to be dropped.
using ScanFilter = std::function<bool(std::string_view name)>;

// The names of the entries of `dir` (without "." and "..") that `filter` keeps, in ascending byte order, or
// the error of opening or reading the directory.
tools::Result<std::vector<std::string>> ScanDir(const std::string& dir, const ScanFilter& filter);

}  // namespace ozmo::hardware
