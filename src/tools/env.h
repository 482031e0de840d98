// The agent's directories and the host's uptime text. The directory accessors compute their value once,
// on first use, and are safe to call from any thread; they end the process when the directory cannot be
// had, since nothing works without it.
#pragma once

#include <string>
#include <string_view>

#include "tools/result.h"

namespace ozmo::tools {

// The program directory: the directory part of argument 0, made absolute against the working directory of
// the first call, without resolving symbolic links ("kelvo" started through $PATH gives the working
// directory). The first call belongs early in start-up, before anything changes the working directory.
std::string GetCurrentDirectory();
// GetCurrentDirectory() + "/ozmo-agent.log".
std::string GetKelvoLogFilePath();
// GetCurrentDirectory() + "/metric", created with missing parents (mode 0755) on the first call.
std::string GetMetricDirectory();

// Whether `name` is one the agent keeps, or may keep, in its program directory: any name that begins with
// "." (the index, version and lock files and their temporaries), "metric", the log file and its rolled
// copies ("ozmo-agent.<n>.log"), and the name the program was started by.
bool IsAgentFileName(std::string_view name);

// Whether only the agent's user can change the directory `dir`, where the agent (as root) creates and
// appends files: it must belong to the effective user and not be writable by group or others. A directory
// of the agent's own that is too open has those write bits cleared (and a warning logged); one of
// another user, or a link to a directory that is not fit, is refused with an error. Nothing is changed
// through a link.
Result<void> CheckPrivateDirectory(const std::string& dir);

// The pure part of GetCurrentDirectory: the lexically cleaned absolute directory of `argv0`; `cwd` must be
// absolute.
std::string ProgramDirectoryFrom(std::string_view argv0, std::string_view cwd);

// The uptime text of the host: the output of `command` up to its first "," when it runs successfully
// (empty output gives ""), otherwise the first field of <proc_root>/uptime, otherwise "". Never fails;
// the command gets 5 seconds.
std::string GetUptime(const std::string& proc_root = "/proc", const std::string& command = "uptime");

}  // namespace ozmo::tools
