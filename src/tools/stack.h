// Stack dumps of the agent's threads, with function names where the program's symbol table has them (read
// from /proc/self/exe, since the executable exports nothing) or a shared library exports them. Used by the
// task guards, by SIGQUIT and by the diagnostics pages.
// Safe to call from any thread; concurrent dumps are serialised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ozmo::tools {

// Every thread of the process, the calling one first, cut at `limit` bytes.
std::string DumpAllStacks(size_t limit = std::string::npos);

// The calling thread's stack.
std::string DumpCurrentStack();

// Names the calling thread (at most 15 characters are kept), as the dumps and `top -H` show it.
void SetThreadName(std::string_view name);

}  // namespace ozmo::tools
