#include "channel/veyra/veyra.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "channel/veyra/curl.h"
#include "tools/atomic_write.h"
#include "tools/constant.h"
#include "tools/fd.h"
#include "tools/log.h"

namespace ozmo::channel::veyra {
namespace {

namespace log = tools::log;

constexpr std::string_view kHttp = "http";
constexpr std::string_view kHttps = "https";
constexpr std::string_view kPublicBucketSuffix = "-cn-public";

struct Endpoint {
  std::string scheme;
  std::string host;  // Lower case as given; with ":port" when one was given.
};

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A dot is refused although host names may hold one: "a.b" would add a level to the host name that
// GetObzUrl builds.
bool isLabel(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isHostChar(c) || c == '.') return false;
  }
  return true;
}

// "scheme://host[:port]" with an optional trailing "/"; a missing scheme means https.
tools::Result<Endpoint> parseEndpoint(std::string_view text) {
  Endpoint e{.scheme = std::string(kHttps), .host = ""};
  std::string_view rest = text;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    e.scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    if (e.scheme != kHttp && e.scheme != kHttps) {
      return tools::Failf("object storage endpoint {}: the scheme must be http or https", text);
    }
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  // The split is at the first colon, so "h:1:2" has the port "1:2" and fails the digit check; a
  // bracketed IPv6 address fails too.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return tools::Failf("object storage endpoint {}: bad port", text);
    for (char c : port) {
      if (c < '0' || c > '9') return tools::Failf("object storage endpoint {}: bad port", text);
    }
  }
  if (host.empty() || host.front() == '.' || host.back() == '.') {
    return tools::Failf("object storage endpoint {}: no host name", text);
  }
  // This also refuses a path, a query or user information, since '/', '?' and '@' are not host
  // characters.
  for (char c : host) {
    if (!isHostChar(c)) return tools::Failf("object storage endpoint {}: bad host name", text);
  }
  e.host = std::string(rest);
  return e;
}

// The internal endpoint with "%s" standing for the region id.
std::string fillRegion(std::string_view pattern, std::string_view region_id) {
  std::string out(pattern);
  // Only the first "%s" is replaced; a pattern without one comes back unchanged.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, region_id);
  return out;
}

// "/" stays as it is, so the key's separators remain path separators: "a b/c" becomes "a%20b/c".
std::string percentEncode(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: where char is signed, a byte above 0x7F would give a negative
  // index into kHex.
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Frees libcurl's handles through the loaded table.
struct CurlFree {
  const Curl* api = nullptr;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
  void operator()(CURLU* u) const { api->url_cleanup(u); }
  void operator()(char* s) const { api->free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

// The scheme and host[:port] of `url`, or nothing when it does not parse.
std::optional<Endpoint> splitUrl(const Curl& api, const std::string& url) {
  // The strings url_get hands out belong to the caller, so each is put under a CurlText as soon as
  // its call succeeds, before a later return could leak it.
  const CurlFree free{&api};
  CurlUrlPtr u(api.url(), free);
  if (!u || api.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (api.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  CurlText scheme_text(scheme, free);
  if (api.url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlText host_text(host, free);
  Endpoint e{.scheme = scheme, .host = host};
  if (api.url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    CurlText port_text(port, free);
    e.host += std::string(":") + port;
  }
  return e;
}

// The body of one transfer goes to `fd` while the answer is 200; redirect bodies are dropped, any other
// answer ends the transfer at its first byte.
struct Sink {
  // The handle and the descriptor are borrowed from fetch, which makes a new Sink for each hop, so
  // the byte count and the error marks start fresh.
  const Curl* api = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  std::int64_t max_bytes = 0;
  std::int64_t written = 0;
  bool too_big = false;
  int write_errno = 0;
};

// libcurl takes a return value other than the chunk's length as a failure and ends the transfer
// with CURLE_WRITE_ERROR; fetch then reads the cause from the Sink or the response code.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * count;
  long code = 0;
  sink->api->easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &code);
  // Claiming the bytes as consumed lets the redirect finish normally, so fetch can go on to its
  // target.
  if (code >= 300 && code < 400) return len;
  if (code != 200) return 0;
  // Checked before writing, so the file never grows beyond max_bytes even when the server
  // announces no length.
  if (sink->written + static_cast<std::int64_t>(len) > sink->max_bytes) {
    sink->too_big = true;
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(sink->fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in and fetch still sees a nonzero
      // error.
      sink->write_errno = n < 0 ? errno : EIO;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  sink->written += static_cast<std::int64_t>(len);
  return len;
}

// May a transfer that started at `origin` follow a redirect to `target`?
tools::Result<void> redirectAllowed(const Curl& api, const Endpoint& origin, const std::string& target) {
  auto to = splitUrl(api, target);
  if (!to) return tools::Failf("redirect to {} refused: not a URL", target);
  if (to->scheme == kHttps) return {};
  if (origin.scheme == kHttp && to->scheme == kHttp && to->host == origin.host) return {};
  return tools::Failf("redirect to {} refused: only https is followed", target);
}

// GETs `url` into `fd`, following allowed redirects; the file holds exactly the object's bytes on success.
tools::Result<void> fetch(const Options& options, const std::string& url, int fd, const std::string& part) {
  auto loaded = LoadCurl();
  if (!loaded) return tools::Fail(loaded.error());
  const Curl& api = **loaded;
  auto origin = splitUrl(api, url);
  if (!origin) return tools::Failf("bad object URL {}", url);
  CurlPtr curl(api.easy_init(), CurlFree{&api});
  if (!curl) return tools::Fail("download: cannot create an HTTP client");
  std::string current = url;
  for (int hop = 0;; ++hop) {
    // Truncating does not move the file offset, so both calls are needed for the body to start at
    // byte 0.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return tools::Fail(tools::ErrnoError("truncate " + part, errno));
    }
    Sink sink{.api = &api, .curl = curl.get(), .fd = fd, .max_bytes = options.max_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    // Clears the previous hop's options, which point at that hop's Sink and error buffer, but
    // keeps live connections for reuse.
    api.easy_reset(c);
    api.easy_setopt(c, CURLOPT_URL, current.c_str());
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, origin->scheme == kHttp ? "http,https" : "https");
    // Redirects are not left to libcurl, because each target has to pass redirectAllowed first.
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals, which would affect the whole process when several threads
    // download.
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // easy_setopt is variadic and converts nothing, so the argument must already have the type
    // that libcurl reads, here long.
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    const CURLcode rc = api.easy_perform(c);
    long code = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // The specific causes come first: a stop by onBody also shows up as CURLE_WRITE_ERROR, and the
    // general message below would hide the reason.
    if (sink.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
      return tools::Failf("object {} is larger than {} bytes", current, options.max_bytes);
    }
    if (sink.write_errno != 0) return tools::Fail(tools::ErrnoError("write " + part, sink.write_errno));
    // A 404 with a body ends here, because onBody refused its first bytes; one without a body
    // completes with CURLE_OK and is caught by the last status check.
    if (rc == CURLE_WRITE_ERROR && code != 0 && code != 200) return tools::Failf("response code: {}", code);
    if (rc != CURLE_OK) {
      return tools::Failf("get {}: {}", current, errbuf[0] != '\0' ? errbuf : api.easy_strerror(rc));
    }
    if (code >= 300 && code < 400) {
      char* location = nullptr;
      if (api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
        return tools::Failf("response code: {}", code);
      }
      // Copied because the string belongs to the handle and does not outlast its next use.
      std::string target = location;
      // With max_redirects at 5, hops 0 to 5 make up to six requests, and a sixth redirect fails.
      if (hop >= options.max_redirects) return tools::Failf("get {}: stopped after {} redirects", url, hop);
      if (auto ok = redirectAllowed(api, *origin, target); !ok) return ok;
      current = std::move(target);
      continue;
    }
    if (code != 200) return tools::Failf("response code: {}", code);
    return {};
  }
}

}  // namespace

Channel::Channel(Options options) : options_(std::move(options)) {}

Channel& GetInstance() {
  static Channel* const channel = new Channel();  // Used by tasks until exit.
  return *channel;
}

bool IsPlainHttp(std::string_view endpoint) { return endpoint.substr(0, 7) == "http://"; }

tools::Result<void> Channel::Configure(Options options) {
  if (auto e = parseEndpoint(options.endpoint); !e) return tools::Fail(e.error());
  // The pattern is checked with a sample region filled in, since the "%" of "%s" is not a host
  // character and would be refused.
  if (auto e = parseEndpoint(fillRegion(options.internal_endpoint, kDefaultRegion)); !e) {
    return tools::Fail(e.error());
  }
  std::lock_guard lock(mu_);
  options_ = std::move(options);
  return {};
}

Options Channel::options() const {
  std::lock_guard lock(mu_);
  return options_;
}

tools::Result<std::string> Channel::GetObzUrl(std::string_view region_id, std::string_view key,
                                              bool internal) const {
  const Options o = options();
  const std::string& bucket = tools::GetConstant().Bucket;
  std::string name;
  // A placeholder that both branches below replace.
  tools::Result<Endpoint> endpoint = tools::Fail("");
  if (internal) {
    // The region id lands in a host name: it must be one plain label.
    if (!isLabel(region_id)) return tools::Failf("region id {} cannot be part of a host name", region_id);
    name = bucket + "-" + std::string(region_id);
    endpoint = parseEndpoint(fillRegion(o.internal_endpoint, region_id));
  } else {
    name = bucket + std::string(kPublicBucketSuffix);
    endpoint = parseEndpoint(o.endpoint);
  }
  if (!endpoint) return tools::Fail(endpoint.error());
  return endpoint->scheme + "://" + name + "." + endpoint->host + "/" + percentEncode(key);
}

tools::Result<void> Channel::Download(const std::string& dest, std::string_view region_id,
                                      std::string_view key, bool internal) const {
  if (IsStopped()) return tools::Fail(std::string(kErrDisabled));
  {
    tools::UniqueFd created(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0744));
    if (!created) return tools::Fail(tools::ErrnoError("open " + dest, errno));
    (void)::fchmod(created.get(), 0744);
  }
  auto url = GetObzUrl(region_id, key, internal);
  if (!url) return tools::Fail(url.error());
  log::Info("download url: {}", *url);

  const std::string part = dest + std::string(kPartSuffix);
  const Options o = options();
  return tools::WriteFileAtomically(dest, part, 0744, [&](int fd) {
    (void)::fchmod(fd, 0744);  // As `dest` was made: whatever the umask.
    return fetch(o, *url, fd, part);
  });
}

}  // namespace ozmo::channel::veyra
