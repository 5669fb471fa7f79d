// The wait a capture thread makes for its device: it ends on data, on a
// wake from another thread (even one that came first), or on its time-out.
#include "platform/linux/poll_wake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

namespace orvan::internal {
namespace {

class PollWakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(ends_), 0); }
  void TearDown() override {
    close(ends_[0]);
    close(ends_[1]);
  }
  int readEnd() const { return ends_[0]; }
  void feed() { ASSERT_EQ(write(ends_[1], "x", 1), 1); }

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(PollWakeTest, EndsOnDataOnAWakeAndOnItsTimeOut) {
  PollWake wake;
  ASSERT_TRUE(wake.valid());
  EXPECT_EQ(wake.wait(readEnd(), 0), PollWake::Outcome::kTimedOut);
  // A wake asked before the wait still ends it, and every wait after it
  // until rearmed.
  wake.wake();
  EXPECT_EQ(wake.wait(readEnd(), 10'000), PollWake::Outcome::kWoken);
  EXPECT_EQ(wake.wait(readEnd(), 10'000), PollWake::Outcome::kWoken);
  wake.rearm();
  EXPECT_EQ(wake.wait(readEnd(), 0), PollWake::Outcome::kTimedOut);
  feed();
  EXPECT_EQ(wake.wait(readEnd(), 10'000), PollWake::Outcome::kReady);
}

TEST_F(PollWakeTest, AnotherThreadEndsAWaitThatHasNoData) {
  PollWake wake;
  std::promise<void> waiting;
  auto outcome = std::async(std::launch::async, [&] {
    waiting.set_value();
    // Far longer than the test may take: only the wake ends it.
    return wake.wait(readEnd(), 60'000);
  });
  waiting.get_future().wait();
  wake.wake();
  EXPECT_EQ(outcome.get(), PollWake::Outcome::kWoken);
}

}  // namespace
}  // namespace orvan::internal
