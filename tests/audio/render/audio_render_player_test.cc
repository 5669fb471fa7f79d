// The render player's rules over a scripted render device: what reaches the
// device and the queue in each state.
#include "streaming/audio_render/audio_render_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/tone_signals.h"

namespace orvan::internal {
namespace {

// Records the calls; pulls the queue only when the test asks.
class ScriptedRenderDevice : public IAudioRenderDevice {
 public:
  explicit ScriptedRenderDevice(std::vector<std::string>* calls) : calls_(calls) {}
  int openDevice(PacedAudioRenderQueue* queue) override {
    calls_->push_back("open");
    queue_ = queue;
    if (openResult != 0) return openResult;
    queue->configureOutput(48000, 2, 0.0);
    return 0;
  }
  int startDevice() override {
    calls_->push_back("start");
    return startResult;
  }
  void pauseDevice() override { calls_->push_back("pause"); }
  void stopDevice() override { calls_->push_back("stop"); }
  void closeDevice() override {
    calls_->push_back("close");
    queue_ = nullptr;
  }
  int setRenderDevice(const std::string& id) override {
    calls_->push_back("select " + id);
    return 0;
  }
  size_t pull(size_t frames) {
    std::vector<int16_t> out(frames * 2);
    return queue_ != nullptr ? queue_->fillDevice(out.data(), frames, false) : 0;
  }

  int openResult = 0;
  int startResult = 0;

 private:
  std::vector<std::string>* calls_;
  PacedAudioRenderQueue* queue_ = nullptr;
};

class AudioRenderPlayerRules : public ::testing::Test {
 protected:
  AudioRenderPlayerRules() {
    auto device = std::make_unique<ScriptedRenderDevice>(&calls_);
    device_ = device.get();
    player_ = std::make_unique<AudioRenderPlayer>(std::move(device));
  }
  void queueTenMs() {
    const auto pcm = test::Sine(440, 0.5, 48000, 480, 2);
    player_->queueAudio(pcm.data(), 480, 2, 48000, 1'000'000'000, 1.0);
  }

  std::vector<std::string> calls_;
  ScriptedRenderDevice* device_;
  std::unique_ptr<AudioRenderPlayer> player_;
};

TEST_F(AudioRenderPlayerRules, AudioIsQueuedOnlyWhilePlayingOrPaused) {
  test::LogCapture log;
  ASSERT_EQ(player_->setPlaybackDevice(""), 0);
  EXPECT_TRUE(log.contains("playback device = <system default>"));
  ASSERT_EQ(player_->initialize(), 0);
  queueTenMs();  // before start: dropped
  ASSERT_EQ(player_->startPlayback(), 0);
  EXPECT_EQ(device_->pull(480), 0u);

  player_->pausePlayback();
  queueTenMs();  // while paused: kept
  EXPECT_EQ(device_->pull(480), 0u);  // a paused queue gives nothing
  ASSERT_EQ(player_->startPlayback(), 0);
  EXPECT_EQ(device_->pull(480), 480u);

  queueTenMs();
  player_->stopPlayback();  // discards
  ASSERT_EQ(player_->startPlayback(), 0);
  EXPECT_EQ(device_->pull(480), 0u);
  player_->release();
  EXPECT_EQ(calls_, (std::vector<std::string>{"select ", "open", "start", "pause", "start",
                                              "stop", "start", "stop", "close"}));
}

TEST_F(AudioRenderPlayerRules, StartTwiceTouchesTheDeviceOnce) {
  ASSERT_EQ(player_->initialize(), 0);
  ASSERT_EQ(player_->startPlayback(), 0);
  ASSERT_EQ(player_->startPlayback(), 0);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "start"), 1);
}

TEST_F(AudioRenderPlayerRules, FailuresCloseTheDeviceOrStopTheQueue) {
  EXPECT_EQ(player_->startPlayback(), -1);  // not initialised
  device_->openResult = -2;
  EXPECT_EQ(player_->initialize(), -2);
  EXPECT_EQ(calls_, (std::vector<std::string>{"open", "close"}));
  EXPECT_FALSE(player_->isInitialized());

  device_->openResult = 0;
  device_->startResult = -1;
  ASSERT_EQ(player_->initialize(), 0);
  EXPECT_EQ(player_->startPlayback(), -1);
  EXPECT_FALSE(player_->isPlaying());
  queueTenMs();  // not playing: dropped, and nothing blocks
  EXPECT_EQ(device_->pull(480), 0u);

  AudioRenderPlayer empty(nullptr);
  EXPECT_EQ(empty.initialize(), -1);
}

TEST_F(AudioRenderPlayerRules, SelectedDeviceIsAppliedBeforeOpening) {
  ASSERT_EQ(player_->setPlaybackDevice("speakers"), 0);
  EXPECT_EQ(player_->playbackDevice(), "speakers");
  ASSERT_EQ(player_->initialize(), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"select speakers", "select speakers", "open"}));
  player_->setVolume(3.0f);
  EXPECT_EQ(player_->volume(), 1.0f);
}

}  // namespace
}  // namespace orvan::internal
