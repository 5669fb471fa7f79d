#include "engine/media/audio_device_selection.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/fake_audio_hal.h"

namespace orvan::internal {
namespace {

// Records every call; fails while `failing` is set.
class RecordingSink : public IAudioDeviceSink {
 public:
  int32_t applyPlaybackDevice(const std::string& id) override { return record(playback, id); }
  int32_t applyRecordingDevice(const std::string& id) override { return record(recording, id); }

  std::mutex lock;
  std::vector<std::string> playback;
  std::vector<std::string> recording;
  bool failing = false;

 private:
  int32_t record(std::vector<std::string>& calls, const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(id);
    return failing ? 5 : 0;
  }
};

class AudioDeviceSelectionTest : public ::testing::Test {
 protected:
  AudioDeviceSelectionTest() {
    for (const auto& [id, input] : std::vector<std::pair<std::string, bool>>{
             {"spk_a", false}, {"spk_b", false}, {"mic_a", true}, {"mic_b", true}}) {
      AudioHalDevice d;
      d.id = id;
      d.input = input;
      hal_->addDevice(d);
    }
    AudioHalDevice monitor;
    monitor.id = "spk_a.monitor";
    monitor.input = true;
    monitor.monitorOf = "spk_a";
    hal_->addDevice(monitor);
  }

  std::shared_ptr<FakeAudioHal> hal_ = std::make_shared<FakeAudioHal>();
  AudioDeviceSelection selection_{hal_};
};

TEST_F(AudioDeviceSelectionTest, ChangesReachSinksOnceAndFailedSinksAgain) {
  RecordingSink sink;
  ASSERT_EQ(selection_.registerSink(&sink), 1u);
  EXPECT_EQ(selection_.setPlaybackDevice("spk_b", false, kAudioSelectionAnyGeneration), 0);
  EXPECT_EQ(selection_.setPlaybackDevice("spk_b", false, kAudioSelectionAnyGeneration), 0);
  EXPECT_EQ(sink.playback, std::vector<std::string>{"spk_b"}) << "already applied the second time";

  sink.failing = true;
  EXPECT_EQ(selection_.setRecordingDevice("mic_a", false, kAudioSelectionAnyGeneration),
            kAudioSelectionSinkFailed);
  EXPECT_EQ(selection_.recordingDevice(), "mic_a") << "the selection changed all the same";
  sink.failing = false;
  EXPECT_EQ(selection_.setRecordingDevice("mic_a", false, kAudioSelectionAnyGeneration), 0);
  EXPECT_EQ(sink.recording, (std::vector<std::string>{"mic_a", "mic_a"}));

  EXPECT_EQ(selection_.setRecordingDevice("", false, kAudioSelectionAnyGeneration), 0);
  EXPECT_EQ(sink.recording.back(), "");
  selection_.unregisterSink(1);
  selection_.unregisterSink(1);
  selection_.unregisterSink(0);
  EXPECT_EQ(selection_.setPlaybackDevice("spk_a", false, kAudioSelectionAnyGeneration), 0);
  EXPECT_EQ(sink.playback.size(), 1u) << "not called after unregistering";
}

TEST_F(AudioDeviceSelectionTest, UnknownDevicesChangeNothingAndMutedOnesAreReported) {
  RecordingSink sink;
  selection_.registerSink(&sink);
  EXPECT_EQ(selection_.setRecordingDevice("nope", false, kAudioSelectionAnyGeneration),
            kAudioSelectionUnknownDevice);
  EXPECT_EQ(selection_.setRecordingDevice("spk_a.monitor", false, kAudioSelectionAnyGeneration),
            kAudioSelectionUnknownDevice)
      << "a monitor is no microphone";
  EXPECT_EQ(selection_.setPlaybackDevice("mic_a", false, kAudioSelectionAnyGeneration),
            kAudioSelectionUnknownDevice);
  EXPECT_TRUE(sink.recording.empty());
  EXPECT_EQ(selection_.recordingDevice(), "");

  hal_->setMuted(false, "spk_b", true);
  EXPECT_EQ(selection_.setPlaybackDevice("spk_b", false, kAudioSelectionAnyGeneration),
            kAudioSelectionDeviceMuted);
  EXPECT_EQ(sink.playback, std::vector<std::string>{"spk_b"}) << "applied though muted";
}

TEST_F(AudioDeviceSelectionTest, RefreshActsOnlyOnTheCurrentGenerationOfAFollowingDirection) {
  RecordingSink sink;
  selection_.registerSink(&sink);
  EXPECT_EQ(selection_.setRecordingDevice("mic_a", false, 0), 0) << "not following: no effect";
  EXPECT_TRUE(sink.recording.empty());
  ASSERT_EQ(selection_.setRecordingDevice("mic_a", true, kAudioSelectionAnyGeneration), 0);
  std::string id;
  EXPECT_TRUE(selection_.followsCommunications(true, &id));
  EXPECT_EQ(id, "mic_a");
  EXPECT_EQ(selection_.setRecordingDevice("mic_b", true, 0), 0) << "generation 0 is stale";
  EXPECT_EQ(selection_.recordingDevice(), "mic_a");
  selection_.refreshCommunicationsDevice(true, "mic_b");
  EXPECT_EQ(selection_.recordingDevice(), "mic_b");
  EXPECT_EQ(sink.recording, (std::vector<std::string>{"mic_a", "mic_b"}));
}

TEST_F(AudioDeviceSelectionTest, NewSinkGetsTheSelectedDevicesBeforeRegistrationReturns) {
  RecordingSink first;
  selection_.registerSink(&first);
  EXPECT_TRUE(first.playback.empty() && first.recording.empty()) << "empty selection: nothing";
  EXPECT_EQ(selection_.registerSink(nullptr), 0u);
  ASSERT_EQ(selection_.setRecordingDevice("mic_b", false, kAudioSelectionAnyGeneration), 0);
  RecordingSink second;
  selection_.registerSink(&second);
  EXPECT_EQ(second.recording, std::vector<std::string>{"mic_b"});
  EXPECT_TRUE(second.playback.empty());
}

TEST_F(AudioDeviceSelectionTest, RacingChangesLeaveEverySinkOnTheLastOne) {
  RecordingSink a, b;
  selection_.registerSink(&a);
  selection_.registerSink(&b);
  std::vector<std::thread> threads;
  for (const std::string id : {"spk_a", "spk_b"}) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < 50; ++i) selection_.setPlaybackDevice(id, false, kAudioSelectionAnyGeneration);
    });
  }
  for (auto& t : threads) t.join();
  const std::string last = selection_.playbackDevice();
  EXPECT_EQ(a.playback.back(), last);
  EXPECT_EQ(b.playback.back(), last);
}

}  // namespace
}  // namespace orvan::internal
