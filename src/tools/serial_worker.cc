#include "tools/serial_worker.h"

#include <utility>

#include "tools/stack.h"

namespace ozmo::tools {

SerialWorker::SerialWorker(std::string name)
    : thread_([this, name = std::move(name)] {
        SetThreadName(name);
        run();
      }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void SerialWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialWorker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace ozmo::tools
