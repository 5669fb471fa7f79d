// The call timer, run 50 times faster than real time.
#include <string>
#include <vector>

#include "engine/engine_test_doubles.h"

namespace orvan::test {
namespace {

constexpr double kTimeSpeed = 50.0;  // one engine second every 20 ms

class EngineDurationTimerTest : public EngineTest {
 protected:
  void SetUp() override {
    timeSpeed_ = kTimeSpeed;
    engine_ = makeEngine();
    initialize(*engine_);
  }

  std::unique_ptr<InteractiveEngineImpl> engine_;
  RecordingHandler handler_;
};

TEST_F(EngineDurationTimerTest, CountsSecondsInChannelAndReportsThemForTheDefaultConnection) {
  engine_->setEventHandler(&handler_);
  const auto main = engine_->sessions().defaultSession();
  const auto idle = engine_->sessions().ensureSession("idle");
  engine_->sessions().setInChannel(main, true);
  engine_->startDurationTimer();
  ASSERT_TRUE(handler_.waitForEvents(3));
  engine_->stopDurationTimer();
  engine_->drainCallbackQueue();

  const std::vector<std::string> events = handler_.events();
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i], "duration:" + std::to_string(i + 1));
  }
  EXPECT_EQ(main->secondsInChannel(), static_cast<int64_t>(events.size()));
  EXPECT_EQ(idle->secondsInChannel(), 0);
}

TEST_F(EngineDurationTimerTest, StopsOnReleaseAndStartsAgainAfterwards) {
  engine_->startDurationTimer();
  EXPECT_TRUE(engine_->durationTimerRunning());
  engine_->release();
  EXPECT_FALSE(engine_->durationTimerRunning());

  initialize(*engine_);
  engine_->setEventHandler(&handler_);
  engine_->sessions().setInChannel(engine_->sessions().defaultSession(), true);
  engine_->startDurationTimer();
  EXPECT_TRUE(handler_.waitForEvents(1));
  // The destructor stops the running timer.
}

}  // namespace
}  // namespace orvan::test
