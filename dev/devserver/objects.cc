/*
 * Answers GET requests with the bytes of files below one directory. Start sets up a plain or TLS
 * server and hands it to the task, which runs it. For a request, the handler turns the path into a
 * file name with ObjectPath, checks the file with stat, and leaves a provider that reads the body
 * piece by piece after the handler has returned.
 */
#include "devserver/objects.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <vector>

#include "tools/stack.h"

namespace ozmo::devserver {
namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

// Works on the text alone and does not look at the disk: with `dir` "data", "/a/b" gives
// "data/a/b".
tools::Result<std::string> ObjectPath(const std::string& dir, std::string_view path) {
  if (path.empty() || path.front() != '/') return tools::Fail("an object key follows \"/\"");
  std::string_view key = path.substr(1);
  if (key.empty()) return tools::Fail("the object key is empty");
  // The result is later passed on as a C string, which would end at the NUL and name another file.
  if (key.find('\0') != std::string_view::npos) return tools::Fail("the object key holds a NUL");
  // `<=` lets a trailing slash count: for "a/" the second round starts at 2, the key's size, and
  // finds an empty segment.
  for (size_t start = 0; start <= key.size();) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return tools::Failf("the object key {} has an empty, \".\" or \"..\" segment", key);
    }
    start = end + 1;
  }
  return dir + "/" + std::string(key);
}

struct ObjectStore::Impl {
  // Kept here rather than in Start because the task goes on using the server after Start returns.
  std::unique_ptr<httplib::Server> http;
};

ObjectStore::ObjectStore(std::string dir, std::function<void(const std::string&)> print)
    : dir_(std::move(dir)), print_(std::move(print)), impl_(std::make_unique<Impl>()) {}

ObjectStore::~ObjectStore() { Stop(); }

tools::Result<uint16_t> ObjectStore::Start(uint16_t port, const std::string& cert, const std::string& key) {
  if (cert.empty() != key.empty()) return tools::Fail("--objects-tls-cert and --objects-tls-key go together");
  if (cert.empty()) {
    impl_->http = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid())
      return tools::Failf("objects: cannot load the TLS certificate {} or key {}", cert, key);
    impl_->http = std::move(tls);
  }
  auto& http = *impl_->http;
  // The server takes ownership of the pool.
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  // The handler captures `this`, so the store must outlive the serving; the destructor stops the
  // task first.
  http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = ObjectPath(dir_, req.path);
    if (!file) {
      res.status = 400;
      res.set_content(file.error().text() + "\n", "text/plain");
      print_(fmt::format("objects GET {} -> 400 {}", req.path, file.error().text()));
      return;
    }
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      res.status = 404;
      res.set_content("no such object\n", "text/plain");
      print_(fmt::format("objects GET {} -> 404", req.path));
      return;
    }
    // Shared because the provider must be copyable, which a stream is not.
    auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
    const auto size = static_cast<size_t>(st.st_size);
    res.set_content_provider(size, "application/octet-stream",
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min(length, kChunk));
                               // Each call names its own offset, so the stream's position from the
                               // call before does not matter.
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               const auto got = static_cast<size_t>(in->gcount());
                               // The size was fixed by stat; if the file has shrunk since,
                               // returning false ends the transfer instead of looping.
                               if (got == 0) return false;
                               return sink.write(buf.data(), got);
                             });
    print_(fmt::format("objects GET {} -> 200 ({} bytes)", req.path, size));
  });
  return task_.Start(http, port, "objects", "devsrv-objects");
}

void ObjectStore::Stop() { task_.Stop(); }

}  // namespace ozmo::devserver
