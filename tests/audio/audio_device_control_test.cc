#include "streaming/audio_devices/audio_device_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "orvan/orvan_types.h"
#include "audio/audio_test_devices.h"
#include "platform/fake_audio_hal.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using test::WaitUntil;


class AudioDeviceControlTest : public ::testing::Test {
 protected:
  AudioDeviceControlTest() {
    hal_->addDevice(TestAudioDevice("spk_a", false));
    hal_->addDevice(TestAudioDevice("spk_b", false));
    hal_->addDevice(TestAudioDevice("mic", true, {48000, 1}));
    hal_->setDefault(false, "spk_a");
    hal_->setDefault(true, "mic");
  }

  std::vector<OwnedAudioDeviceEvent> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  AudioDeviceControl::EventCallback recorder() {
    return [this](const OwnedAudioDeviceEvent& e) {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(e);
    };
  }
  AudioDeviceTestStatus status(bool input) {
    AudioDeviceTestStatus s;
    EXPECT_EQ(control_.testStatus(input, &s), 0);
    return s;
  }

  std::shared_ptr<FakeAudioHal> hal_ = std::make_shared<FakeAudioHal>();
  SdkRuntime runtime_;
  AudioDeviceControl control_{hal_, runtime_,
                              {std::chrono::milliseconds(50), std::chrono::milliseconds(300)}};
  std::mutex lock_;
  std::vector<OwnedAudioDeviceEvent> events_;
};

TEST_F(AudioDeviceControlTest, DeviceChangesArriveAsEventsInOrder) {
  ASSERT_EQ(control_.setEventCallback(recorder()), 0);
  const std::vector<OwnedAudioDeviceEvent> initial = {
      {kAudioDeviceEventPresent, "spk_a", "spk_a-name", false, 1, 0},
      {kAudioDeviceEventPresent, "spk_b", "spk_b-name", false, 1, 0},
      {kAudioDeviceEventPresent, "mic", "mic-name", true, 1, 0},
      {kAudioDeviceEventDefaultChanged, "spk_a", "spk_a-name", false, 1, 1},
      {kAudioDeviceEventDefaultChanged, "mic", "mic-name", true, 1, 1},
  };
  EXPECT_EQ(events(), initial) << "all delivered before the install returned";

  // One step at a time, each awaited: a pass may run between any two.
  const auto step = [&](size_t total, const std::function<void()>& change) {
    change();
    ASSERT_TRUE(WaitUntil([&] { return events().size() >= total; })) << total;
  };
  step(7, [&] { hal_->removeDevice(false, "spk_a"); });  // the default output goes
  step(8, [&] { hal_->setDefault(false, "spk_b"); });
  step(9, [&] { hal_->setPresent(true, "mic", false); });  // listed but dead
  step(10, [&] { hal_->renameDevice(false, "spk_b", "Renamed"); });
  const auto all = events();
  const std::vector<OwnedAudioDeviceEvent> later(all.begin() + 5, all.end());
  const std::vector<OwnedAudioDeviceEvent> expected = {
      {kAudioDeviceEventRemoved, "spk_a", "spk_a-name", false, 4, 0},
      {kAudioDeviceEventDefaultChanged, "", "", false, 4, 1},
      {kAudioDeviceEventDefaultChanged, "spk_b", "spk_b-name", false, 1, 1},
      {kAudioDeviceEventChanged, "mic", "mic-name", true, 4, 0},
      {kAudioDeviceEventChanged, "spk_b", "Renamed", false, 1, 0},
  };
  EXPECT_EQ(later, expected);
}

TEST_F(AudioDeviceControlTest, ClearingTheCallbackFromInsideItEndsTheBatch) {
  int calls = 0;
  ASSERT_EQ(control_.setEventCallback([&](const OwnedAudioDeviceEvent&) {
    ++calls;
    EXPECT_EQ(control_.setEventCallback(nullptr), 0) << "runs inline on the worker";
  }),
            0);
  EXPECT_EQ(calls, 1) << "the first of five initial events cleared it";
  hal_->addDevice(TestAudioDevice("late", false));
  // A pass runs every 50 ms; nothing more may arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls, 1);
}

TEST_F(AudioDeviceControlTest, AfterTheRuntimeStopsEveryCallIsRefused) {
  runtime_.stop();
  EXPECT_EQ(control_.setEventCallback(recorder()), ERR_INVALID_STATE);
  EXPECT_EQ(control_.call([] { return 0; }), ERR_INVALID_STATE);
  AudioDeviceTestStatus s;
  EXPECT_EQ(control_.testStatus(true, &s), ERR_INVALID_STATE);
}

TEST_F(AudioDeviceControlTest, RecordingTestMetersTheSignalAndEndsWhenTheDeviceGoes) {
  ASSERT_EQ(control_.startTest(true, "", 0), 0) << "the default input";
  EXPECT_EQ(control_.startTest(true, "mic", 0), ERR_INVALID_STATE);
  // A square wave at half scale: peak 0.5, RMS 0.5.
  std::vector<int16_t> square(480);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 16384 : -16384;
  ASSERT_EQ(hal_->pushCapture("mic", square.data(), 480, 0), 1);
  ASSERT_EQ(hal_->pushCapture("mic", square.data(), 480, 0), 1);
  AudioDeviceTestStatus s = status(true);
  EXPECT_TRUE(s.running);
  EXPECT_FLOAT_EQ(s.peak, 0.5f);
  EXPECT_FLOAT_EQ(s.rms, 0.5f);
  EXPECT_EQ(s.frames, 960u);

  hal_->removeDevice(true, "mic");
  ASSERT_TRUE(WaitUntil([&] { return !status(true).running; }));
  s = status(true);
  EXPECT_EQ(s.error, ERR_MICROPHONE_NOT_FOUND);
  EXPECT_EQ(s.frames, 960u) << "counters stay readable after the end";
  EXPECT_EQ(control_.stopTest(true), 0);
}

TEST_F(AudioDeviceControlTest, TestWithoutAudioEndsAfterTheSilenceLimit) {
  hal_->setStalled(true, "mic", true);
  ASSERT_EQ(control_.startTest(true, "mic", 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return !status(true).running; }));
  EXPECT_EQ(status(true).error, ERR_INTERNAL_ERROR);
}

TEST_F(AudioDeviceControlTest, StartRefusesDevicesThatAreNotThere) {
  hal_->setDefault(true, "");
  EXPECT_EQ(control_.startTest(true, "", 0), ERR_MICROPHONE_NOT_FOUND);
  AudioDeviceTestStatus s = status(true);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, ERR_MICROPHONE_NOT_FOUND);
  EXPECT_EQ(control_.startTest(false, "nope", 0.5f), ERR_SPEAKER_NOT_FOUND);
  EXPECT_EQ(control_.startTest(false, "mic", 0.5f), ERR_SPEAKER_NOT_FOUND) << "an input";
  hal_->setPresent(false, "spk_b", false);
  EXPECT_EQ(control_.startTest(false, "spk_b", 0.5f), ERR_SPEAKER_NOT_FOUND);
  EXPECT_EQ(status(false).error, ERR_SPEAKER_NOT_FOUND);
}

TEST_F(AudioDeviceControlTest, PlaybackTestPlaysA440HzToneAtTheGain) {
  // spk_a is the default output: the test must still find its own index.
  ASSERT_EQ(control_.startTest(false, "spk_a", 0.5f), 0);
  std::vector<int16_t> tone;
  int32_t crossings = 0;
  int16_t previous = 0;
  for (int chunk = 0; chunk < 100; ++chunk) {
    ASSERT_EQ(hal_->pullPlayback("spk_a", 480, tone), 1);
    for (size_t i = 0; i < tone.size(); i += 2) {
      ASSERT_EQ(tone[i], tone[i + 1]) << "both channels alike";
      ASSERT_LE(std::abs(tone[i]), 16384);
      if ((previous < 0) != (tone[i] < 0)) ++crossings;
      previous = tone[i];
    }
  }
  EXPECT_NEAR(crossings, 880, 2) << "440 periods in 48000 frames";
  AudioDeviceTestStatus s = status(false);
  EXPECT_TRUE(s.running);
  EXPECT_FLOAT_EQ(s.peak, 0.5f);
  EXPECT_FLOAT_EQ(s.rms, 0.35355338f);
  EXPECT_EQ(s.frames, 48000u);
  EXPECT_EQ(control_.stopTest(false), 0);
  EXPECT_EQ(hal_->openStreamCount(false), 0);

  ASSERT_EQ(control_.startTest(false, "spk_b", 1.0f), 0);
  ASSERT_EQ(hal_->pullPlayback("spk_b", 4800, tone), 1);
  EXPECT_EQ(*std::max_element(tone.begin(), tone.end()), 32767);
  EXPECT_EQ(*std::min_element(tone.begin(), tone.end()), -32767);
  EXPECT_EQ(status(false).frames, 4800u) << "a new start resets the counters";
}

}  // namespace
}  // namespace orvan::internal
