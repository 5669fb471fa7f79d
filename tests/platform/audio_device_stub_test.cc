#include "platform/audio_device_stub.h"

#include <gtest/gtest.h>

#include "platform/platform_factories.h"

namespace orvan {
namespace {

TEST(AudioDeviceStubTest, RecordsWhatItIsToldAndMovesNoAudio) {
  std::unique_ptr<IAudioDevice> device = createPlatformAudioDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->isAudioRouteToSpeaker());
  EXPECT_FALSE(device->isMicrophoneMuted());
  EXPECT_FLOAT_EQ(device->getCaptureVolume(), 1.0f);
  EXPECT_FLOAT_EQ(device->getPlaybackVolume(), 1.0f);

  bool called = false;
  device->setCaptureCallback([&](const int16_t*, int32_t, int32_t, int32_t, int64_t) { called = true; });
  EXPECT_EQ(device->initialize(AudioConfig{}), 0);
  EXPECT_EQ(device->startCapture(), 0);
  EXPECT_EQ(device->startPlayback(), 0);
  EXPECT_TRUE(device->isCapturing());
  EXPECT_EQ(device->setCaptureVolume(-3.0f), 0);
  EXPECT_FLOAT_EQ(device->getCaptureVolume(), -3.0f);

  device->release();
  EXPECT_FALSE(device->isCapturing());
  EXPECT_FALSE(device->isPlaying());
  EXPECT_FALSE(device->isInitialized());
  EXPECT_FALSE(called);
}

TEST(AudioDeviceStubTest, ListsOneFixedDevicePerDirection) {
  AudioDeviceStub device;
  const auto inputs = device.getAvailableDevices(true);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].deviceId, "mic0");
  EXPECT_EQ(inputs[0].name, "Built-in Microphone");
  EXPECT_EQ(inputs[0].kind, 4);
  EXPECT_TRUE(inputs[0].isDefault && inputs[0].isInput);
  const auto outputs = device.getAvailableDevices(false);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].deviceId, "speaker0");
  EXPECT_EQ(outputs[0].name, "Speaker");
  EXPECT_EQ(outputs[0].kind, 0);
  EXPECT_TRUE(outputs[0].isDefault);
  EXPECT_FALSE(outputs[0].isInput);
}

}  // namespace
}  // namespace orvan
