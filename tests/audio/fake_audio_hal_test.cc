#include "platform/fake_audio_hal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "audio/audio_test_devices.h"

namespace orvan::internal {
namespace {


struct CaptureLog {
  std::vector<AudioStreamFormat> dataFormats;
  std::vector<AudioStreamFormat> announced;
  std::vector<AudioHalStatus> failures;

  AudioCaptureHandlers handlers() {
    AudioCaptureHandlers h;
    h.onData = [this](const int16_t*, int32_t, const AudioStreamFormat& f, int64_t) {
      dataFormats.push_back(f);
    };
    h.onFormatChanged = [this](const AudioStreamFormat& f) { announced.push_back(f); };
    h.onFailed = [this](AudioHalStatus s) { failures.push_back(s); };
    return h;
  }
};

TEST(FakeAudioHal, RateChangeUnderARunningStreamIsAnnouncedBeforeTheNewData) {
  FakeAudioHal hal;
  hal.addDevice(TestAudioDevice("mic", true, {44100, 1}));
  CaptureLog log;
  AudioHalStatus status;
  auto stream = hal.openCapture("mic", {48000, 2}, log.handlers(), &status);
  ASSERT_EQ(status, AudioHalStatus::kOk);
  ASSERT_EQ(stream->start(), AudioHalStatus::kOk);
  const int16_t pcm[96] = {};
  EXPECT_EQ(hal.pushCapture("mic", pcm, 48, 0), 1);
  ASSERT_TRUE(hal.changeFormat(true, "mic", {96000, 2}));
  EXPECT_EQ(hal.pushCapture("mic", pcm, 48, 0), 1);

  ASSERT_EQ(log.announced.size(), 1u);
  EXPECT_EQ(log.announced[0], (AudioStreamFormat{96000, 2}));
  ASSERT_EQ(log.dataFormats.size(), 2u);
  EXPECT_EQ(log.dataFormats[0], (AudioStreamFormat{44100, 1}));
  EXPECT_EQ(log.dataFormats[1], (AudioStreamFormat{96000, 2}));
  EXPECT_EQ(stream->format(), (AudioStreamFormat{96000, 2}));
}

TEST(FakeAudioHal, StalledOrAbsentDeviceDeliversNothingAndStoppedStreamIsNeverCalled) {
  FakeAudioHal hal;
  hal.addDevice(TestAudioDevice("mic", true));
  CaptureLog log;
  auto stream = hal.openCapture("mic", {}, log.handlers(), nullptr);
  ASSERT_TRUE(stream);
  const int16_t pcm[4] = {};
  EXPECT_EQ(hal.pushCapture("mic", pcm, 2, 0), 0) << "not started yet";
  stream->start();
  hal.setStalled(true, "mic", true);
  EXPECT_EQ(hal.pushCapture("mic", pcm, 2, 0), 0);
  hal.setStalled(true, "mic", false);
  hal.setPresent(true, "mic", false);
  EXPECT_EQ(hal.pushCapture("mic", pcm, 2, 0), 0);
  hal.setPresent(true, "mic", true);
  EXPECT_EQ(hal.pushCapture("mic", pcm, 2, 0), 1);
  stream->stop();
  EXPECT_EQ(hal.pushCapture("mic", pcm, 2, 0), 0);
  EXPECT_EQ(log.dataFormats.size(), 1u);
}

TEST(FakeAudioHal, RemovalEndsNamedStreamsAndMovesThoseFollowingTheDefault) {
  FakeAudioHal hal;
  hal.addDevice(TestAudioDevice("a", false));
  hal.addDevice(TestAudioDevice("b", false, {44100, 2}));
  hal.setDefault(false, "a");
  std::vector<AudioHalStatus> namedFailures, followerFailures;
  AudioPlaybackHandlers named;
  named.onRender = [](int16_t* pcm, int32_t frames, const AudioStreamFormat& f, int64_t) {
    for (int32_t i = 0; i < frames * f.channels; ++i) pcm[i] = 7;
    return frames;
  };
  named.onFailed = [&](AudioHalStatus s) { namedFailures.push_back(s); };
  AudioPlaybackHandlers follower = named;
  follower.onFailed = [&](AudioHalStatus s) { followerFailures.push_back(s); };
  auto onA = hal.openPlayback("a", {}, named, nullptr);
  auto onDefault = hal.openPlayback("", {}, follower, nullptr);
  onA->start();
  onDefault->start();

  hal.setDefault(false, "b");
  ASSERT_TRUE(hal.removeDevice(false, "a"));
  EXPECT_EQ(namedFailures, std::vector<AudioHalStatus>{AudioHalStatus::kNotFound});
  EXPECT_TRUE(followerFailures.empty());
  EXPECT_EQ(onDefault->deviceId(), "b");
  std::vector<int16_t> out;
  EXPECT_EQ(hal.pullPlayback("b", 10, out), 1);
  EXPECT_EQ(out.size(), 20u);
  EXPECT_EQ(out[19], 7);
}

TEST(FakeAudioHal, WatchSeesChangesUntilDestroyed) {
  FakeAudioHal hal;
  std::atomic<int> calls{0};
  auto watch = hal.watch([&] { ++calls; });
  hal.addDevice(TestAudioDevice("x", true));
  hal.renameDevice(true, "x", "X");
  hal.setDefault(true, "x");
  EXPECT_EQ(calls.load(), 3);
  watch.reset();
  hal.removeDevice(true, "x");
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace orvan::internal
