/*
 * Runs tasks on threads of their own and keeps them in a list until they are joined. A thread sets
 * its shared done flag as its last step, so a later Spawn can reap it without a real wait, while
 * JoinAll closes the group and joins the rest.
 */
#include "tools/taskgroup.h"

#include <atomic>
#include <system_error>

#include "tools/log.h"
#include "tools/panic.h"
#include "tools/stack.h"

namespace ozmo::tools {

TaskGroup::~TaskGroup() { JoinAll(); }

bool TaskGroup::Spawn(std::string name, std::function<void()> body) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([name, body = std::move(body), done] {
      tools::SetThreadName(name);
      Guarded(body);
      done->store(true, std::memory_order_release);
    });
    tasks_.push_back(Task{std::move(t), std::move(done)});
  } catch (const std::exception& e) {  // No thread (std::system_error), or no memory for one.
    log::Error("start task {}: {}", name, e.what());
    return false;
  }
  return true;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();  // Past its body: returns at once.
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Taken out of the group so the joins below run without mu_; a task that calls Spawn
      // meanwhile gets false instead of a deadlock.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.thread.join();
  }
}

size_t TaskGroup::Size() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace ozmo::tools
