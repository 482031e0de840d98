#include "gateway/pool.h"

#include <algorithm>
#include <random>

#include "gateway/errors.h"
#include "gateway/gateway.h"
#include "tools/log.h"

namespace ozmo::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// `delay` spread over 80% to 120%, so agents that lost the same server do not all come back at once.
std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> spread(0.8, 1.2);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * spread(random)));
}

}  // namespace

ConnectionPool::ConnectionPool(ZgwClient& client, const ConnContext& context, uint32_t size)
    : client_(client),
      context_(context),
      size_(size == 0 ? 1 : size),
      ring_(size_),
      pool_(size_),
      backoff_(size_) {}

std::shared_ptr<ZgwConn> ConnectionPool::lookup(uint32_t connId) {
  std::shared_lock lock(map_mu_);
  return connId < pool_.size() ? pool_[connId] : nullptr;
}

void ConnectionPool::remove(uint32_t connId, const ZgwConn* conn, bool lasted) {
  std::lock_guard lock(map_mu_);
  // The slot may already hold a newer connection; a late or repeated remove for the old one must
  // neither drop it nor touch its back-off.
  if (connId >= pool_.size() || pool_[connId].get() != conn) return;
  pool_[connId].reset();
  if (lasted) {
    backoff_[connId] = Backoff{};
  } else {
    failedLocked(connId, "the connection ended right after its dial");
  }
}

void ConnectionPool::failedLocked(uint32_t slot, std::string error) {
  const ZgwClientOptions& options = client_.Options();
  Backoff& b = backoff_[slot];
  // With a minimum of 1 s and a maximum of 5 s, failures in a row give 1, 2, 4, 5, 5 s.
  b.delay =
      b.delay.count() == 0 ? options.redial_backoff_min : std::min(b.delay * 2, options.redial_backoff_max);
  // Only the wait is jittered, not the stored delay, so the doubling stays exact; the second cap
  // keeps 120% of a delay from passing the maximum.
  b.next_dial = Clock::now() + std::min(jittered(b.delay), options.redial_backoff_max);
  b.last_error = std::move(error);
}

bool ConnectionPool::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(closed_mu_);
  // The predicate also catches a Shutdown that came before the wait, whose notification would
  // otherwise be missed.
  return !closed_cv_.wait_for(lock, d, [&] { return closed_; });
}

tools::Result<std::unique_ptr<NetConn>> ConnectionPool::dial() {
  const ZgwConfig& config = client_.Config();
  const ZgwClientOptions& options = client_.Options();
  DialOptions dial;
  dial.host = config.GatewayIp;
  dial.port = config.GatewayPort;
  dial.tls = config.TlsFlag;
  dial.ca_file = config.CaFile;
  dial.timeout = options.dial_timeout;
  dial.write_timeout = options.write_timeout;
  dial.write_timeout_per_64k = options.write_timeout_per_64k;
  auto conn = NetConn::Dial(dial);
  if (conn || !dial.tls) return conn;
  // Always to the agent's log, whatever the gateway logging switch says.
  tools::log::Warn("Get tls connection err, {}, retry again", conn.error().text());
  if (!pause(options.tls_retry_pause)) return tools::Fail(std::string(kErrClientClosed));
  return NetConn::Dial(dial);
}

tools::Result<std::shared_ptr<ZgwConn>> ConnectionPool::get() {
  const uint32_t slot = ring_.Next();
  if (auto conn = lookup(slot)) return conn;

  std::lock_guard dial_lock(lock_);
  if (auto conn = lookup(slot)) return conn;
  {
    std::lock_guard lock(closed_mu_);
    if (closed_) return tools::Fail(std::string(kErrClientClosed));
  }
  {
    std::lock_guard lock(map_mu_);
    const Backoff& b = backoff_[slot];
    if (const auto now = Clock::now(); now < b.next_dial) {
      return tools::Failf("{}: slot {} is dialled again in {} ms, after: {}", kErrNoConnection, slot,
                          std::chrono::ceil<std::chrono::milliseconds>(b.next_dial - now).count(),
                          b.last_error);
    }
  }
  auto net = dial();
  if (!net) {
    std::lock_guard lock(map_mu_);
    failedLocked(slot, net.error().text());
    return tools::Fail(net.error());
  }
  const ZgwConfig& config = client_.Config();
  client_.Log().Info("connect [{}:{}] success, connectionId : {}", config.GatewayIp, config.GatewayPort,
                     slot);
  auto conn = std::make_shared<ZgwConn>(slot, std::move(*net), context_, this);

  // The callback may call through the pool itself; its get then waits for the dial lock.
  if (auto callback = client_.NewConnectCallback()) {
    client_.Tasks().Spawn("gw-new-conn", std::move(callback));
  }
  {
    std::lock_guard lock(map_mu_);
    pool_[slot] = conn;
  }
  if (!client_.Tasks().Spawn("gw-reader-" + std::to_string(slot), [conn] { conn->readLoop(); }) ||
      !client_.Tasks().Spawn("gw-writer-" + std::to_string(slot), [conn] { conn->writeLoop(); })) {
    conn->close();
    return tools::Fail("start reader task failed");
  }
  {
    // A Shutdown that ran while we dialled missed this connection.
    std::lock_guard lock(closed_mu_);
    if (closed_) {
      conn->close();
      return tools::Fail(std::string(kErrClientClosed));
    }
  }
  return conn;
}

void ConnectionPool::Shutdown() {
  {
    std::lock_guard lock(closed_mu_);
    closed_ = true;
  }
  closed_cv_.notify_all();
  std::vector<std::shared_ptr<ZgwConn>> open;
  {
    std::lock_guard lock(map_mu_);
    for (auto& c : pool_) {
      if (c) open.push_back(c);
    }
  }
  // Closed after map_mu_ is released, because remove takes that lock too and one thread cannot
  // take it twice.
  for (auto& c : open) c->close();
}

}  // namespace ozmo::gateway
