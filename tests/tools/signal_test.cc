/*
 * Checks the wait for signals that keeps the process alive and shuts it down. The test's ready
 * callback sends real signals to its own process, so they arrive once Hold has set up its
 * handling; sent any earlier, they would end the test program.
 */
#include "tools/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <sstream>

#include "tools/log.h"

namespace ozmo::tools {
namespace {

// Notes its name and then fails, so a test can see that one hook's error does not keep the next
// from running.
class CountingHook : public ShutdownHook {
 public:
  explicit CountingHook(std::vector<std::string>* calls, std::string name) : calls_(calls), name_(name) {}
  Result<void> Shutdown() override {
    calls_->push_back(name_);
    return Fail("ignored");
  }

 private:
  std::vector<std::string>* calls_;
  std::string name_;
};

TEST(Hold, QuitRunsHooksAndWaitsOnThenTermReturns) {
  std::ostringstream out;
  log::SetSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  std::vector<std::string> calls;
  CountingHook controller(&calls, "controller"), transport(&calls, "transport");
  int readies = 0;
  Hold({&controller, &transport}, [&] {
    ++readies;
    // Both are queued before Hold reads either; they are handled in order.
    ::kill(::getpid(), SIGQUIT);
    ::kill(::getpid(), SIGTERM);
  });
  log::SetSink(nullptr);
  EXPECT_EQ(readies, 1);
  // Both signals run the hooks in list order, but only SIGTERM ends the wait, which gives two
  // rounds.
  EXPECT_EQ(calls, (std::vector<std::string>{"controller", "transport", "controller", "transport"}));
  std::string text = out.str();
  // The log quotes the message, so the line feed before the stack dump shows up as a backslash and
  // an n.
  auto quit = text.find("msg=\"received SIGQUIT\\nthread ");
  auto term = text.find("msg=\"received SIGINT/SIGTERM, exit\"");
  ASSERT_NE(quit, std::string::npos) << text;
  ASSERT_NE(term, std::string::npos) << text;
  EXPECT_LT(quit, term);
}

TEST(Hold, RestoresDefaultDispositionsOnReturn) {
  Hold({}, [] { ::kill(::getpid(), SIGINT); });
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace ozmo::tools
