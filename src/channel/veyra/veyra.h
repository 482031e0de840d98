// The download channel: fetches one object of the object storage into a local file over HTTP(S). The
// upgrade downloads its script and the new program file here.
//
// Downloads go over https with the server's certificate chain and name verified, against the system
// store or the configured CA file; an endpoint spelled "http://" is used as given (tests, closed
// networks). Redirects are followed only to https, or, from an http endpoint, to its own host. Proxies
// come from the usual environment variables.
//
// Thread-safety: every member is safe from any thread; downloads share nothing but the settings, which
// Configure replaces whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "service/lifecycle.h"
#include "tools/result.h"

namespace ozmo::channel::veyra {

inline constexpr std::string_view kErrDisabled = "veyra channel disabled";
// The region whose public endpoint serves hosts outside the cloud's private network.
inline constexpr std::string_view kDefaultRegion = "cn-quorra";
// Placeholders that resolve nowhere; deployments set the real endpoints with the obz.* flags.
inline constexpr char kDefaultEndpoint[] = "https://obz-cn-quorra.example.invalid";
inline constexpr char kDefaultInternalEndpoint[] = "https://obz-%s-internal.example.invalid";
// Where a file being downloaded is written until it is complete: beside its final name.
inline constexpr std::string_view kPartSuffix = ".part";

struct Options {
  // "scheme://host[:port]"; without a scheme https is meant. In the internal endpoint "%s" stands for the
  // region id.
  std::string endpoint = kDefaultEndpoint;
  std::string internal_endpoint = kDefaultInternalEndpoint;
  std::string ca_file;  // PEM file of the CA to trust; empty: the system store.
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer slower than low_speed_bytes per second for low_speed_time is abandoned, so a stalled
  // download ends and the caller can retry.
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1;
  std::int64_t max_bytes = std::int64_t{1} << 30;  // A larger object is refused.
  int max_redirects = 5;
};

class Channel final : public service::LifeCycle, public service::LifeCycle0 {
 public:
  explicit Channel(Options options = {});
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  tools::Result<void> Start() override { return lifecycle_.Start(); }
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }
  tools::Result<void> DoStart() override { return {}; }
  tools::Result<void> DoStop() override { return {}; }

  // Replaces the settings for the downloads that start later. An endpoint that is not
  // "http(s)://host[:port]" is refused and the old settings stay.
  tools::Result<void> Configure(Options options);
  Options options() const;

  // The object's URL: the endpoint's scheme, the bucket name (the selected environment's bucket, then
  // "-" and the region id when `internal`, else "-cn-public"), ".", the endpoint's host, and "/" with the
  // key, percent-encoded. Fails for a region id that cannot be part of a host name.
  tools::Result<std::string> GetObzUrl(std::string_view region_id, std::string_view key, bool internal) const;

  // Downloads the object into `dest`. Errors: kErrDisabled (nothing created) while the channel is
  // stopped; the local file's; the transfer's; "response code: N" for any final status but 200; a
  // refused redirect; an object above max_bytes. `dest` is first created empty (mode 0744); the body goes
  // to `dest` + kPartSuffix, which replaces `dest` only once it is complete and is removed otherwise.
  tools::Result<void> Download(const std::string& dest, std::string_view region_id, std::string_view key,
                               bool internal) const;

 private:
  mutable std::mutex mu_;  // Guards options_.
  Options options_;
  service::Controller lifecycle_{this};
};

// The process's channel, created on first use with the placeholder endpoints.
Channel& GetInstance();

// True when the endpoint is spelled with "http://", which start-up warns about.
bool IsPlainHttp(std::string_view endpoint);

}  // namespace ozmo::channel::veyra
