#include "streaming/audio_devices/audio_endpoints.h"

#include <gtest/gtest.h>

#include "audio/audio_test_devices.h"
#include "orvan/orvan_types.h"
#include "platform/fake_audio_hal.h"
#include "streaming/audio_devices/audio_device_events.h"
#include "streaming/audio_devices/audio_output_devices.h"

namespace orvan::internal {
namespace {


TEST(AudioEndpoints, SnapshotOrdersOutputsFirstAndHidesMonitorsAndOwnDevices) {
  FakeAudioHal hal;
  hal.addDevice(TestAudioDevice("mic_b", true));
  hal.addDevice(TestAudioDevice("spk_long", false));
  hal.addDevice(TestAudioDevice("spk", false));
  hal.addDevice(TestAudioDevice("spk.monitor", true, {48000, 2}, "spk"));
  hal.addDevice(TestAudioDevice("tesmarin.tap-aggregate-1", false));
  hal.addDevice(TestAudioDevice("mic_a", true));
  hal.setPresent(true, "mic_a", false);
  hal.setDefault(false, "spk");

  AudioEndpointSnapshot snapshot;
  ASSERT_EQ(ReadAudioEndpoints(hal, snapshot), 0);
  std::vector<std::string> order;
  for (const auto& [key, endpoint] : snapshot.endpoints) order.push_back(endpoint.id);
  EXPECT_EQ(order, (std::vector<std::string>{"spk", "spk_long", "mic_a", "mic_b"}));
  EXPECT_EQ(snapshot.endpoints.at({true, "mic_a"}).state, kAudioEndpointNotPresent);
  EXPECT_EQ(snapshot.endpoints.at({true, "mic_b"}).state, kAudioEndpointActive);
  EXPECT_EQ(snapshot.defaultOutput, "spk");
  EXPECT_EQ(snapshot.defaultInput, "");

  hal.setFailing(true);
  EXPECT_EQ(ReadAudioEndpoints(hal, snapshot), ERR_INTERNAL_ERROR);
  EXPECT_EQ(snapshot.endpoints.size(), 4u) << "a failed read leaves the snapshot alone";
}

TEST(AudioEndpoints, QueriesMapHalResultsOntoDeviceCodes) {
  FakeAudioHal hal;
  hal.addDevice(TestAudioDevice("spk", false));
  hal.addDevice(TestAudioDevice("mic", true));
  hal.setVolume(false, "spk", 0.25f);
  hal.setMuted(true, "mic", true);
  hal.setDefault(true, "mic");
  std::string id = "unchanged";
  EXPECT_EQ(ReadDefaultAudioEndpoint(hal, false, false, id), ERR_SPEAKER_NOT_FOUND);
  EXPECT_EQ(id, "unchanged");
  EXPECT_EQ(ReadDefaultAudioEndpoint(hal, true, true, id), ERR_NOT_SUPPORTED);
  EXPECT_EQ(ReadDefaultAudioEndpoint(hal, true, false, id), 0);
  EXPECT_EQ(id, "mic");

  float volume = 0;
  EXPECT_EQ(ReadAudioEndpointVolume(hal, false, "spk", volume), 0);
  EXPECT_FLOAT_EQ(volume, 0.25f);
  bool muted = false;
  EXPECT_EQ(ReadAudioEndpointMute(hal, true, "", muted), 0);
  EXPECT_TRUE(muted);
  EXPECT_EQ(ReadAudioEndpointVolume(hal, true, "nope", volume), ERR_MICROPHONE_NOT_FOUND);
  hal.setPresent(false, "spk", false);
  EXPECT_EQ(ReadAudioEndpointVolume(hal, false, "spk", volume), ERR_SPEAKER_NOT_FOUND);
  hal.setHasControls(true, "mic", false);
  EXPECT_EQ(ReadAudioEndpointMute(hal, true, "mic", muted), ERR_NOT_SUPPORTED);
  hal.setFailing(true);
  EXPECT_EQ(ReadAudioEndpointMute(hal, true, "mic", muted), ERR_INTERNAL_ERROR);
}

TEST(AudioOutputDevices, DefaultIsAnAliasAtIndexZeroAndIdsMapToTheirOwnPosition) {
  FakeAudioHal hal;
  hal.addDevice(TestAudioDevice("a", false));
  hal.addDevice(TestAudioDevice("mic", true));
  hal.addDevice(TestAudioDevice("b", false));
  hal.setDefault(false, "a");
  EXPECT_EQ(AudioOutputDeviceCount(hal), 3u);
  struct Row {
    int32_t index;
    bool found;
    bool isDefault;
    std::string id;
  };
  for (const Row& row : {Row{0, true, true, "a"}, Row{1, true, false, "a"}, Row{2, true, false, "b"},
                         Row{3, false, false, ""}, Row{-1, false, false, ""}}) {
    bool isDefault = false;
    std::string id;
    EXPECT_EQ(AudioOutputDeviceForIndex(hal, row.index, &isDefault, nullptr, &id), row.found)
        << row.index;
    if (row.found) {
      EXPECT_EQ(isDefault, row.isDefault) << row.index;
      EXPECT_EQ(id, row.id) << row.index;
    }
  }
  EXPECT_EQ(AudioOutputDeviceIndexForUid(hal, "a"), 1);
  EXPECT_EQ(AudioOutputDeviceIndexForUid(hal, "b"), 2);
  EXPECT_EQ(AudioOutputDeviceIndexForUid(hal, ""), -1);
  EXPECT_EQ(AudioOutputDeviceIndexForUid(hal, "mic"), -1);

  hal.setDefault(false, "");
  EXPECT_EQ(AudioOutputDeviceCount(hal), 2u);
  EXPECT_EQ(AudioOutputDeviceIndexForUid(hal, "a"), 0);
  const auto list = EnumerateAudioOutputDevices(hal);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (AudioSourceDeviceInfo{"b", "b-name", false, false}));
}

AudioEndpointSnapshot Snapshot(std::vector<AudioEndpoint> endpoints, std::string defaultOutput,
                               std::string defaultInput) {
  AudioEndpointSnapshot s;
  for (auto& e : endpoints) s.endpoints[{e.input, e.id}] = e;
  s.defaultOutput = std::move(defaultOutput);
  s.defaultInput = std::move(defaultInput);
  return s;
}

TEST(DiffAudioDevices, InitialListingThenChangesInTheirOrder) {
  const AudioEndpoint spkA{"spk_a", "A", false, 1};
  const AudioEndpoint spkB{"spk_b", "B", false, 1};
  const AudioEndpoint mic{"mic", "M", true, 1};
  const auto first = Snapshot({spkA, spkB, mic}, "spk_a", "mic");

  const auto initial = DiffAudioDevices({}, first, true, false);
  const std::vector<OwnedAudioDeviceEvent> expectedInitial = {
      {kAudioDeviceEventPresent, "spk_a", "A", false, 1, 0},
      {kAudioDeviceEventPresent, "spk_b", "B", false, 1, 0},
      {kAudioDeviceEventPresent, "mic", "M", true, 1, 0},
      {kAudioDeviceEventDefaultChanged, "spk_a", "A", false, 1, 1},
      {kAudioDeviceEventDefaultChanged, "mic", "M", true, 1, 1},
  };
  EXPECT_EQ(initial, expectedInitial);

  // spk_a goes away (default moves to spk_b), the mic is renamed, a dead
  // input appears, the input default disappears.
  const auto second = Snapshot({spkB, {"mic", "M2", true, 1}, {"dead", "D", true, 4}}, "spk_b", "");
  const std::vector<OwnedAudioDeviceEvent> expected = {
      {kAudioDeviceEventAdded, "dead", "D", true, 4, 0},
      {kAudioDeviceEventChanged, "mic", "M2", true, 1, 0},
      {kAudioDeviceEventRemoved, "spk_a", "A", false, 4, 0},
      {kAudioDeviceEventDefaultChanged, "spk_b", "B", false, 1, 1},
      {kAudioDeviceEventDefaultChanged, "", "", true, 4, 1},
  };
  EXPECT_EQ(DiffAudioDevices(first, second, false, false), expected);
  EXPECT_TRUE(DiffAudioDevices(second, second, false, false).empty());

  const auto empty = DiffAudioDevices({}, {}, true, false);
  ASSERT_EQ(empty.size(), 2u) << "both defaults are always listed at first";
  EXPECT_EQ(empty[0], (OwnedAudioDeviceEvent{kAudioDeviceEventDefaultChanged, "", "", false, 4, 1}));
}

}  // namespace
}  // namespace orvan::internal
