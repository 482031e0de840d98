/*
 * Maps an environment name to its constants and remembers one choice for the process. Readers
 * follow an atomic pointer into a table built once, so they need no lock.
 */
#include "tools/constant.h"

#include <atomic>

namespace ozmo::tools {
namespace {

constexpr char kFallbackEnvironment[] = "prod";

// The lookup is dereferenced unchecked, so the table must keep its "prod" key.
const Constants& prodEntry() { return Repositories().find(kFallbackEnvironment)->second; }

// Points into the never-changing table, so publishing the pointer publishes the whole entry.
std::atomic<const Constants*> g_selected{nullptr};

}  // namespace

const std::map<std::string, Constants, std::less<>>& Repositories() {
  static const std::map<std::string, Constants, std::less<>> table = {
      {"pre", {"kelvo"}},
      {"prod", {"kelvoobz"}},
      {"test", {"kelvo"}},
  };
  return table;
}

const Constants& SelectConstant(std::string_view environment) {
  const auto& table = Repositories();
  auto it = table.find(environment);
  // Keys match exactly: "test" gets its own entry, while "Test" falls back to "prod".
  const Constants* entry = it != table.end() ? &it->second : &prodEntry();
  g_selected.store(entry, std::memory_order_release);
  return *entry;
}

const Constants& GetConstant() {
  const Constants* entry = g_selected.load(std::memory_order_acquire);
  return entry != nullptr ? *entry : prodEntry();
}

}  // namespace ozmo::tools
