#include "tools/result.h"

#include <cstring>

namespace ozmo::tools {

Error ErrnoError(std::string_view context, int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return Error(fmt::format("{}: {}", context, text));
}

}  // namespace ozmo::tools
