// Failure guards for task bodies. A failure inside a task is an exception escaping its body: the guard
// catches it, logs the stacks of all threads as a warning and lets the task end; the process goes on.
#pragma once

#include <string_view>
#include <utility>

namespace ozmo::tools {

// How much of the stack dump a guard logs.
inline constexpr size_t kPanicStackLimit = 2048;

// Call only from inside a catch block: logs "==> <dump>\n".
void PrintPanicStack();
// Call only from inside a catch block: logs "panic happens, <label>:  <dump>\n".
void PrintPanicStackV2(std::string_view label);

// Runs `body`; a failure escaping it is logged by PrintPanicStack and goes no further.
template <class F>
void Guarded(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    PrintPanicStack();
  }
}

template <class F>
void GuardedV2(std::string_view label, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    PrintPanicStackV2(label);
  }
}

}  // namespace ozmo::tools
