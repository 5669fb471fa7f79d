// The output unit on the scripted sound server, for what a real server does
// not do on demand: the last output device disappearing and coming back.
#include "streaming/audio_output/audio_output_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audio/audio_test_devices.h"
#include "platform/fake_audio_hal.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

TEST(AudioOutputUnitFakeHal, WithoutAnyOutputLeftItRetriesUntilItsDeviceReturns) {
  test::LogCapture log;
  auto hal = std::make_shared<FakeAudioHal>();
  hal->addDevice(TestAudioDevice("usb", false, {44100, 1}));
  AudioOutputUnit unit("TestOutput", hal);
  ASSERT_TRUE(unit.open(0, [](int16_t* buffer, size_t frames, size_t channels, int64_t) {
    std::fill(buffer, buffer + frames * channels, int16_t{1234});
  }));
  // The device's own format: 44.1 kHz kept, mono.
  EXPECT_EQ(unit.sampleRate(), 44100);
  EXPECT_EQ(unit.channels(), 1u);
  ASSERT_TRUE(unit.start());
  std::vector<int16_t> out;
  ASSERT_EQ(hal->pullPlayback("usb", 441, out), 1);
  EXPECT_EQ(out[0], 1234);

  ASSERT_TRUE(hal->removeDevice(false, "usb"));
  // Retried every interval while nothing can play.
  ASSERT_TRUE(log.waitFor("no output device to fall back to, retrying", 2, 15s));

  hal->addDevice(TestAudioDevice("usb", false, {44100, 1}));
  ASSERT_TRUE(test::WaitUntil([&] { return unit.boundDevice() == "usb"; }, 15s));
  ASSERT_EQ(hal->pullPlayback("usb", 441, out), 1);  // started again by itself
  EXPECT_EQ(out[0], 1234);
  EXPECT_EQ(log.count("is back"), 1);
  unit.close();
  EXPECT_EQ(hal->openStreamCount(false), 0);
}

TEST(AudioOutputUnitFakeHal, UnusualRatesAndChannelCountsAreMapped) {
  struct Case {
    AudioStreamFormat device;
    int rate;
    size_t channels;
  };
  for (const Case& c : {Case{{22050, 2}, 48000, 2}, Case{{48000, 6}, 48000, 2},
                        Case{{44100, 1}, 44100, 1}}) {
    auto hal = std::make_shared<FakeAudioHal>();
    hal->addDevice(TestAudioDevice("out", false, c.device));
    hal->setDefault(false, "out");
    AudioOutputUnit unit("TestOutput", hal);
    ASSERT_TRUE(unit.open(-1, [](int16_t*, size_t, size_t, int64_t) {}));
    EXPECT_EQ(unit.sampleRate(), c.rate);
    EXPECT_EQ(unit.channels(), c.channels);
    EXPECT_EQ(unit.deviceChannels(0), c.device.channels);
  }
}

}  // namespace
}  // namespace orvan::internal
