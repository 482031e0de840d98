#include "devserver/objects.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "tools/fd.h"
#include "tools/stack.h"

namespace ozmo::devserver {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Opens the regular file that the checked `key` names under `dir`, one segment at a time and following
// no link, so that a link in the store (to a file or to a directory) cannot lead out of it. A FIFO does
// not hold the open. Gives the open file and its size, or why there is none.
struct OpenObject {
  tools::UniqueFd fd;
  size_t size = 0;
};
tools::Result<OpenObject> openBeneath(const std::string& dir, std::string_view key) {
  tools::UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return tools::Fail(tools::ErrnoError("open " + dir, errno));
  for (size_t start = 0;;) {
    const size_t end = key.find('/', start);
    const std::string segment(key.substr(start, end == std::string_view::npos ? end : end - start));
    const bool last = end == std::string_view::npos;
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    tools::UniqueFd next(::openat(at.get(), segment.c_str(), flags));
    if (!next) return tools::Fail(tools::ErrnoError("open " + segment, errno));
    at = std::move(next);
    if (last) break;
    start = end + 1;
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return tools::Fail(tools::ErrnoError("stat", errno));
  if (!S_ISREG(st.st_mode)) return tools::Fail("not a regular file");
  return OpenObject{std::move(at), static_cast<size_t>(st.st_size)};
}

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
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = ObjectPath(dir_, req.path);
    if (!file) {
      res.status = 400;
      res.set_content(file.error().text() + "\n", "text/plain");
      print_(fmt::format("objects GET {} -> 400 {}", req.path, file.error().text()));
      return;
    }
    auto opened = openBeneath(dir_, req.path.substr(1));
    if (!opened) {
      res.status = 404;
      res.set_content("no such object\n", "text/plain");
      print_(fmt::format("objects GET {} -> 404 ({})", req.path, opened.error().text()));
      return;
    }
    auto fd = std::make_shared<tools::UniqueFd>(std::move(opened->fd));
    const size_t size = opened->size;
    res.set_content_provider(size, "application/octet-stream",
                             [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min(length, kChunk));
                               ssize_t got;
                               do {
                                 got = ::pread(fd->get(), buf.data(), buf.size(), static_cast<off_t>(offset));
                               } while (got < 0 && errno == EINTR);
                               if (got <= 0) return false;
                               return sink.write(buf.data(), static_cast<size_t>(got));
                             });
    print_(fmt::format("objects GET {} -> 200 ({} bytes)", req.path, size));
  });
  return task_.Start(http, port, "objects", "devsrv-objects");
}

void ObjectStore::Stop() { task_.Stop(); }

}  // namespace ozmo::devserver
