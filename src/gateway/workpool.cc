#include "gateway/workpool.h"

#include <exception>

#include "tools/log.h"
#include "tools/panic.h"
#include "tools/stack.h"

namespace ozmo::gateway {

WorkPool::WorkPool(size_t threads, size_t backlog, std::string name)
    : max_threads_(threads == 0 ? 1 : threads), backlog_(backlog), name_(std::move(name)) {}

WorkPool::~WorkPool() { Shutdown(); }

bool WorkPool::TrySubmit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // A free thread takes the job at once; otherwise it waits in the backlog.
  const size_t waiting = jobs_.size();
  if (waiting >= idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { run(stop); });
      ++idle_;
    } catch (const std::exception& e) {
      tools::log::Error("start task {}: {}", name_, e.what());
      if (threads_.empty()) return false;
    }
  }
  if (waiting >= idle_ + backlog_) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

void WorkPool::run(const std::stop_token& stop) {
  tools::SetThreadName(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    tools::Guarded(job);
    job = nullptr;  // Whatever it holds (a connection) goes before the thread waits again.
    lock.lock();
    ++idle_;
  }
}

void WorkPool::Shutdown() {
  std::vector<std::jthread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
    dropped.swap(jobs_);
  }
  for (auto& t : threads) t.request_stop();
  // Joined by their destructors; the dropped jobs go after, outside the lock.
  threads.clear();
}

size_t WorkPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace ozmo::gateway
