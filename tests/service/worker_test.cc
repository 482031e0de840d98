#include "service/worker.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ozmo::service {
namespace {

TEST(Worker, RelaunchEndsThePreviousRunAndDestructionCancels) {
  std::atomic<int> running{0}, ended{0};
  auto body = [&](const Context& ctx) {
    ++running;
    ctx.Wait();
    --running;
    ++ended;
  };
  auto first = std::make_shared<Context>();
  {
    Worker worker;
    worker.Launch(first, body);
    worker.Launch(std::make_shared<Context>(), body);  // cancels and joins the first run
    EXPECT_TRUE(first->Done());
    EXPECT_EQ(ended.load(), 1);
    worker.Stop();
    EXPECT_EQ(ended.load(), 2);
    worker.Stop();  // nothing left to end
    worker.Launch(std::make_shared<Context>(), body);
  }  // the destructor ends the third run
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace ozmo::service
