# Writes OUT, a C++ source holding the web view's files (DIR/index.html, app.js, style.css) as strings, so
# the program serves its page without files beside it.
set(entries "")
foreach(pair "index.html|/|text/html; charset=utf-8" "app.js|/app.js|text/javascript; charset=utf-8"
        "style.css|/style.css|text/css; charset=utf-8")
  string(REPLACE "|" ";" fields "${pair}")
  list(GET fields 0 file)
  list(GET fields 1 path)
  list(GET fields 2 type)
  file(READ "${DIR}/${file}" body)
  string(FIND "${body}" ")ozmo_asset\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string's end marker")
  endif()
  string(APPEND entries "    {\"${path}\", {R\"ozmo_asset(${body})ozmo_asset\", \"${type}\"}},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from dev/devserver/web by embed.cmake; edit those files instead.
#include <map>
#include <string>

#include \"devserver/webview.h\"

namespace ozmo::devserver {

const WebAsset* FindWebAsset(const std::string& path) {
  static const std::map<std::string, WebAsset> kAssets = {
${entries}  };
  auto it = kAssets.find(path);
  return it == kAssets.end() ? nullptr : &it->second;
}

}  // namespace ozmo::devserver
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
