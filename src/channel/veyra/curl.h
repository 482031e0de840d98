// libcurl, loaded on the first download: only upgrades and object downloads speak HTTP, and linking it
// would load and relocate its many libraries (and their dependencies) in every agent from the start.
//
// Thread-safety: Load may be called from any thread; the table it returns is constant.
#pragma once

#include <curl/curl.h>

#include "tools/result.h"

namespace ozmo::channel::veyra {

// The runtime library of the libcurl4 package, whose ABI major has stayed 4.
inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// The functions of libcurl the channel uses, typed as its header declares them.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// Opens `library` and resolves every function of Curl in it. The library stays loaded. Errors:
// "download: cannot load <library>: <reason>" when it is missing or lacks one of the functions.
tools::Result<Curl> OpenCurl(const char* library);

// kCurlLibrary, opened and globally initialised once for the process; later calls return the same
// table, or the same error.
tools::Result<const Curl*> LoadCurl();

}  // namespace ozmo::channel::veyra
