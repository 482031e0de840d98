// The client's tunables: how long it waits and how much it queues. Plain values, copied into the client
// and constant there.
#pragma once

#include <chrono>
#include <cstddef>

namespace ozmo::gateway {

// Durations the client waits; the defaults are the production ones, tests shorten them.
struct ZgwClientOptions {
  std::chrono::milliseconds reply_wait{3000};             // For each attempt's reply.
  std::chrono::milliseconds heartbeat_period{20000};      // Between the end of a pass and the next.
  std::chrono::milliseconds heartbeat_error_pause{5000};  // After a failed get or write of a heartbeat.
  std::chrono::milliseconds dial_timeout{5000};           // TCP connect and TLS handshake together.
  std::chrono::milliseconds tls_retry_pause{1000};        // Before the one retry of a failed TLS dial.
  std::chrono::milliseconds write_timeout{3000};          // For each message written, plus:
  std::chrono::milliseconds write_timeout_per_64k{1000};  // for each 64 KiB (begun) of the message.
  bool heartbeat = true;                                  // Init starts the heartbeat task.
  // Server calls run on at most this many threads; beyond the backlog they are answered as busy.
  size_t handler_threads = 4;
  size_t handler_backlog = 64;
  // After a failed dial of a slot, or a connection of it that ended within redial_stable of its dial, the
  // wait before it is dialled again: from the minimum, doubling with each further failure, at most the
  // maximum. A connection that lasted resets it.
  std::chrono::milliseconds redial_backoff_min{1000};
  std::chrono::milliseconds redial_backoff_max{30000};
  std::chrono::milliseconds redial_stable{10000};
  // The interval of the rate-limited warnings (a repeating failure: the first line, then one per interval).
  std::chrono::milliseconds log_throttle{10000};
  // Each connection's queue of echoes and replies waiting for its writer task.
  size_t write_queue_messages = 1024;
  size_t write_queue_bytes = size_t{4} << 20;
};

}  // namespace ozmo::gateway
