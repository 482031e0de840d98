/*
 * Logs a stack dump, limited by kPanicStackLimit, as a warning for the guards that caught an
 * exception.
 */
#include "tools/panic.h"

#include "tools/log.h"
#include "tools/stack.h"

namespace ozmo::tools {

void PrintPanicStack() { log::Warn("==> {}\n", DumpAllStacks(kPanicStackLimit)); }

void PrintPanicStackV2(std::string_view label) {
  log::Warn("panic happens, {}:  {}\n", label, DumpAllStacks(kPanicStackLimit));
}

}  // namespace ozmo::tools
