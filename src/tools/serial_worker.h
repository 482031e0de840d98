// One thread that runs the jobs posted to it one after another, in the order posted: a stage of a pipeline
// that must keep its order (the sends of a log-shipping pass) or keep one core's state warm (a compressor).
// The owner's destructor runs the jobs still queued, then joins the thread, so no job outlives what its
// owner gave it. Unlike TaskGroup's tasks, a job has no failure guard: an exception escaping one ends the
// process, so a job catches what it can throw.
//
// Thread-safety: Post may be called from any thread, jobs included; the destructor must not be called
// from a job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ozmo::tools {

class SerialWorker {
 public:
  // Starts the thread, named `name`. Throws std::system_error when no thread can be created.
  explicit SerialWorker(std::string name);
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Runs the jobs still queued, then joins.
  ~SerialWorker();

  // Queues `job` behind the ones posted before it.
  void Post(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;  // Guards the state below.
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;  // Last: started once the rest is ready.
};

}  // namespace ozmo::tools
