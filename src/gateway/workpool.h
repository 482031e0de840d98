// A few threads with a bounded backlog for the server's calls: a server that sends calls faster than the
// handlers finish them gets refusals instead of a thread per call.
//
// Thread-safety: every operation is safe for concurrent use. Jobs must not call Shutdown.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ozmo::gateway {

class WorkPool {
 public:
  // At most `threads` (at least 1) threads, started as the work needs them, named `name`; at most
  // `backlog` jobs wait for a thread.
  WorkPool(size_t threads, size_t backlog, std::string name);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // Queues `job`, which runs on a pool thread; an exception escaping it is logged and ends only the job.
  // False, and `job` dropped, when the backlog is full, no thread can run it, or the pool is shut down.
  bool TrySubmit(std::function<void()> job);

  // Refuses new jobs, drops the waiting ones, and joins the threads once the running jobs return.
  // Idempotent.
  void Shutdown();

  size_t Threads();

 private:
  void run(const std::stop_token& stop);

  const size_t max_threads_;
  const size_t backlog_;
  const std::string name_;

  std::mutex mu_;  // Guards the state below.
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace ozmo::gateway
