/*
 * Checks the dump of all thread stacks and the guards that turn an escaping exception into a log
 * entry. A helper thread waits inside a known function, so the dump has a name and a frame to look
 * for. The guard tests capture the log in a stream and check that the code after the guard goes
 * on.
 */
#include "tools/stack.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/log.h"
#include "tools/panic.h"

namespace ozmo::tools {
namespace {

// Parks a named thread in a known function until released.
class ParkedThread {
 public:
  // Returns only once the thread is inside Park and waiting, so a dump taken afterwards finds it
  // there.
  ParkedThread() : thread_([this] { Park(); }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return parked_; });
  }
  // Only wakes the thread. The join happens when the thread member is destroyed, after this body,
  // so the flag has to be set by then.
  ~ParkedThread() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Without noinline the function could be merged into the lambda and its name would be missing
  // from the dump.
  __attribute__((noinline)) void Park() {
    SetThreadName("parked-test");
    std::unique_lock lock(mu_);
    parked_ = true;
    cv_.notify_all();
    // The wait gives up the mutex, which lets the constructor go on and the destructor set the
    // flag.
    cv_.wait(lock, [this] { return release_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool parked_ = false, release_ = false;
  // Declared last, so the mutex, condition and flags exist before the thread starts and are
  // destroyed only after it is joined.
  std::jthread thread_;
};

TEST(Stack, DumpsEveryThreadWithFunctionNames) {
  ParkedThread parked;
  std::string dump = DumpAllStacks();
  EXPECT_NE(dump.find("(current)"), std::string::npos);
  EXPECT_NE(dump.find("\"parked-test\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("ParkedThread::Park"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Stack_DumpsEveryThreadWithFunctionNames_Test::TestBody"), std::string::npos) << dump;
}

TEST(Stack, DumpIsCutAtTheLimit) {
  ParkedThread parked;
  EXPECT_EQ(DumpAllStacks(100).size(), 100u);
}

TEST(Panic, GuardLogsTheDumpAndEndsOnlyTheTask) {
  std::ostringstream out;
  log::SetSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  bool after = false;
  std::thread([&] {
    Guarded([] { throw std::runtime_error("boom"); });
    after = true;  // the guard returns normally
  }).join();
  // An exception need not be a std::exception: a thrown int is caught as well.
  GuardedV2("network", [] { throw 7; });
  log::SetSink(nullptr);
  EXPECT_TRUE(after);
  std::string text = out.str();
  EXPECT_NE(text.find("level=warning msg=\"==> thread "), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"panic happens, network:  thread "), std::string::npos) << text;
  EXPECT_EQ(text.find("boom"), std::string::npos) << "the failure value itself is not logged";
}

}  // namespace
}  // namespace ozmo::tools
