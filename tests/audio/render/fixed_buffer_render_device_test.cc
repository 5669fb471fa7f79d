// The fixed-format render device on the scripted sound server, whose
// playback is pulled by the test: the primed silence, the clock correction,
// device switches.
#include "streaming/audio_render/fixed_buffer_render_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "audio/audio_test_devices.h"
#include "platform/fake_audio_hal.h"
#include "streaming/audio_render/audio_render_player.h"
#include "support/tone_signals.h"

namespace orvan::internal {
namespace {

constexpr int kPrimedFrames = 3 * 2400;

class FixedBufferRenderDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hal_ = std::make_shared<FakeAudioHal>();
    hal_->addDevice(TestAudioDevice("speakers", false));
    hal_->addDevice(TestAudioDevice("headset", false));
    hal_->setDefault(false, "speakers");
    player_ = std::make_unique<AudioRenderPlayer>(createFixedBufferRenderDevice(hal_));
    player_->setAudioClockCallback([this](double t) {
      std::lock_guard<std::mutex> lock(mutex_);
      clock_.push_back(t);
    });
  }
  void queueSeconds(double seconds) {
    const int frames = static_cast<int>(seconds * 48000);
    const auto pcm = test::Sine(1000.0, 0.5, 48000, frames, 2);
    player_->queueAudio(pcm.data(), frames, 2, 48000, 10'000'000'000, 1.0);
  }
  std::vector<int16_t> pull(const std::string& id, int frames) {
    std::vector<int16_t> out;
    EXPECT_EQ(hal_->pullPlayback(id, frames, out), 1);
    return out;
  }
  double lastClock() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_.empty() ? -1.0 : clock_.back();
  }

  std::shared_ptr<FakeAudioHal> hal_;
  std::unique_ptr<AudioRenderPlayer> player_;
  std::mutex mutex_;
  std::vector<double> clock_;
};

TEST_F(FixedBufferRenderDeviceTest, PlaysBehind150MsOfSilenceAndCountsThemInTheClock) {
  ASSERT_EQ(player_->initialize(), 0);
  ASSERT_EQ(player_->startPlayback(), 0);
  queueSeconds(0.2);
  const auto primed = pull("", kPrimedFrames);
  EXPECT_TRUE(std::all_of(primed.begin(), primed.end(), [](int16_t v) { return v == 0; }));
  EXPECT_EQ(lastClock(), -1.0);  // nothing of the queue played yet
  const auto played = pull("", 480);
  EXPECT_GT(test::ToneAmplitude(test::Channel(played, 2), 1000.0), 0.4 * 32767);
  EXPECT_NEAR(lastClock(), 10.0 + 0.01 - 0.15, 1e-9);
}

TEST_F(FixedBufferRenderDeviceTest, SwitchingDevicesKeepsQueuedAudioAndRetriesAFailure) {
  ASSERT_EQ(player_->initialize(), 0);
  ASSERT_EQ(player_->startPlayback(), 0);
  queueSeconds(0.2);
  pull("", kPrimedFrames + 480);

  ASSERT_EQ(player_->setPlaybackDevice("headset"), 0);
  std::vector<int16_t> none;
  EXPECT_EQ(hal_->pullPlayback("", 480, none), 0);  // the old stream is gone
  pull("headset", kPrimedFrames);  // primed again on the new device
  const auto played = pull("headset", 480);
  EXPECT_GT(test::ToneAmplitude(test::Channel(played, 2), 1000.0), 0.4 * 32767);
  EXPECT_NEAR(lastClock(), 10.0 + 0.02 - 0.15, 1e-9);  // the queue went on where it was

  EXPECT_EQ(player_->setPlaybackDevice("unplugged"), -1);
  hal_->addDevice(TestAudioDevice("unplugged", false));
  EXPECT_EQ(player_->setPlaybackDevice("unplugged"), 0);  // same id: tried again
  EXPECT_EQ(player_->setPlaybackDevice("unplugged"), 0);  // nothing to do
  pull("unplugged", 480);
  EXPECT_EQ(hal_->openStreamCount(false), 1);
}

}  // namespace
}  // namespace orvan::internal
