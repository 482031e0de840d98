// Replacing a file whole: the new content goes to a temporary file beside it, which is synced and then
// renamed over the file, so a reader or a restart after a crash finds the old file or the complete new one,
// never a part. The offset index and downloaded packages are written this way.
//
// Thread-safety: safe from any thread; two calls for the same temporary path at once are the caller's to
// prevent.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "tools/result.h"

namespace ozmo::tools {

// Writes the new content of `path` through `fill`, given the descriptor of a new file `temp_path` (in the
// same directory as `path`, so the rename stays on one file system), created with `mode` before the umask.
// Whatever is under `temp_path` is removed first and the file is created exclusively: a link planted under
// that name (the directory may be open to others) is never written through. Then the file is synced,
// closed and renamed over `path`, and the directory synced so the rename survives a crash too.
//
// Errors, each with the system's text: "open <temp_path>", `fill`'s own, "fsync <temp_path>", "close
// <temp_path>", "rename <temp_path>". On any of them `temp_path` is removed and `path` left as it was.
Result<void> WriteFileAtomically(const std::string& path, const std::string& temp_path, mode_t mode,
                                 const std::function<Result<void>(int fd)>& fill);

// As above with `content` as the new content; "write <temp_path>" when it cannot all be written.
Result<void> WriteFileAtomically(const std::string& path, const std::string& temp_path, mode_t mode,
                                 std::string_view content);

}  // namespace ozmo::tools
