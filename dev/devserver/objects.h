// The development server's object store: serves the files under a directory by object key over HTTP, or
// HTTPS with a given certificate, on 127.0.0.1 only. GET /<key> answers the file DIR/<key> with status
// 200, and 404 for a key that names no regular file there; a key that would leave DIR (a ".." segment, an
// empty segment, a NUL) is refused with 400. No link under DIR is followed, to a file or a directory
// (404): a link may lead out of it. The Host header (the agent sends "<bucket>.<endpoint host>")
// is not consulted: one directory serves every bucket.
//
// Thread-safety: Start and Stop are called by the owner; requests are served by a pool of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "devserver/loopback_task.h"
#include "tools/result.h"

namespace ozmo::devserver {

inline constexpr uint16_t kDefaultObjectsPort = 19530;

class ObjectStore {
 public:
  // `print` gets one line per request, for people; it is called from the serving threads.
  ObjectStore(std::string dir, std::function<void(const std::string&)> print);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Binds 127.0.0.1:port (0 takes a free port), with TLS when `cert` and `key` (PEM files) are given, and
  // serves from a task of its own. Gives the bound port.
  tools::Result<uint16_t> Start(uint16_t port, const std::string& cert, const std::string& key);
  // Stops serving and joins; requests in progress finish first.
  void Stop();

 private:
  struct Impl;
  const std::string dir_;
  std::function<void(const std::string&)> print_;
  std::unique_ptr<Impl> impl_;
  LoopbackTask task_;  // Last: stopped first.
};

// The file under `dir` that the request path `path` ("/" and the decoded key) names, or an error for a key
// that is empty or would leave `dir`.
tools::Result<std::string> ObjectPath(const std::string& dir, std::string_view path);

}  // namespace ozmo::devserver
