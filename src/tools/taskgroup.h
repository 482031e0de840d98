// A group of tasks that are joined rather than detached: the gateway's reader and writer tasks, the service
// controller's walks and events, the transport's close call. The owner's destructor joins them all, so no
// task outlives the state it uses. Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ozmo::tools {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins what is still running.
  ~TaskGroup();

  // Starts `body` on a new thread named `name`; a failure escaping it is logged with the stacks and ends
  // only that task. False, and nothing started, once JoinAll has begun or when no thread can be created.
  // Finished tasks are joined here, so the group does not grow with the tasks it has run.
  bool Spawn(std::string name, std::function<void()> body);

  // Refuses new tasks and waits for every started one. Must not be called from a task of the group.
  void JoinAll();

  // Tasks started and not yet joined (finished ones may still count until the next Spawn).
  size_t Size();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reapLocked();

  std::mutex mu_;  // Guards the state below.
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace ozmo::tools
