/*
 * Loads libcurl at run time and hands out its functions as a table. OpenCurl fills a Curl from one
 * library and gives either a complete table or an error; LoadCurl does this once for the process,
 * adds libcurl's global initialisation and keeps the result, good or bad.
 */
#include "channel/veyra/curl.h"

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace ozmo::channel::veyra {
namespace {

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

}  // namespace

tools::Result<Curl> OpenCurl(const char* library) {
  // RTLD_NOW reports unresolved symbols here instead of at a first call; RTLD_LOCAL keeps the
  // library's symbols from resolving references in libraries loaded later.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return tools::Failf("download: cannot load {}: {}", library, why != nullptr ? why : "unknown error");
  }
  Curl c;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& fn) {
    // After the first miss the remaining lookups are skipped, so the error names the first absent
    // function in the order below.
    if (missing == nullptr && !resolve(handle, name, fn)) missing = name;
  };
  need("curl_global_init", c.global_init);
  need("curl_easy_init", c.easy_init);
  need("curl_easy_cleanup", c.easy_cleanup);
  need("curl_easy_reset", c.easy_reset);
  need("curl_easy_setopt", c.easy_setopt);
  need("curl_easy_perform", c.easy_perform);
  need("curl_easy_getinfo", c.easy_getinfo);
  need("curl_easy_strerror", c.easy_strerror);
  need("curl_url", c.url);
  need("curl_url_cleanup", c.url_cleanup);
  need("curl_url_set", c.url_set);
  need("curl_url_get", c.url_get);
  need("curl_free", c.free);
  if (missing != nullptr) {
    ::dlclose(handle);
    return tools::Failf("download: cannot load {}: no {}", library, missing);
  }
  // The handle is left open on purpose: closing it could unmap the code these pointers lead to.
  return c;
}

tools::Result<const Curl*> LoadCurl() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so global_init is not called twice from here.
  static const tools::Result<Curl> loaded = []() -> tools::Result<Curl> {
    auto c = OpenCurl(kCurlLibrary);
    if (!c) return c;
    if (CURLcode rc = c->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return tools::Failf("download: cannot initialise {}: {}", kCurlLibrary, c->easy_strerror(rc));
    }
    return c;
  }();
  if (!loaded) return tools::Fail(loaded.error());
  return &*loaded;
}

}  // namespace ozmo::channel::veyra
