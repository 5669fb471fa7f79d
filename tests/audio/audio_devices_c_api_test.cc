// The audio-device family of the C API against a private PulseAudio server.
// Each test runs in a process of its own, so the process-wide control is
// created on the test's server.
#include "orvan/orvan_audio_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/orvan_types.h"
#include "platform/audio_hal.h"
#include "streaming/audio_devices/audio_device_control.h"
#include "support/pulse_server.h"
#include "support/wait_until.h"

namespace orvan {
namespace {

using internal::AudioHalStatus;
using internal::AudioStreamFormat;
using test::PulseServer;
using test::WaitUntil;

struct Event {
  int32_t type;
  std::string id;
  std::string name;
  bool input;
  int32_t state;
  int32_t role;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.type << " '" << e.id << "' '" << e.name << "' " << e.input << " " << e.state
            << " " << e.role << "}";
}

struct EventLog {
  std::mutex lock;
  std::vector<Event> events;

  static void Record(void* self, const OrvanAudioDeviceEvent* e) {
    auto* log = static_cast<EventLog*>(self);
    std::lock_guard<std::mutex> guard(log->lock);
    log->events.push_back({e->type, e->deviceId, e->name, e->isInput, e->state, e->role});
  }
  std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  // Waits for `count` events after `from` and returns them.
  std::vector<Event> next(size_t from, size_t count) {
    EXPECT_TRUE(WaitUntil([&] { return snapshot().size() >= from + count; }))
        << "waited for " << count << " events after " << from;
    const auto all = snapshot();
    if (all.size() < from + count) return {};
    return std::vector<Event>(all.begin() + static_cast<long>(from), all.end());
  }
};

class AudioDevicesCApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    internal::ReplaceProcessAudioHal(internal::CreatePulseAudioHal(server_.address()));
    // The family runs on a control made once per process on the HAL of
    // then: an earlier test's server is gone.
    internal::AudioDeviceControl::restartInstanceForTesting();
  }
  void TearDown() override { orvan_set_audio_device_event_callback(nullptr, nullptr); }

  OrvanAudioDeviceTestStatus status(bool input) {
    OrvanAudioDeviceTestStatus s{};
    EXPECT_EQ(orvan_get_audio_device_test_status(input, &s), 0);
    return s;
  }

  // Plays a 440 Hz sine at `amplitude` into `sink` until destroyed.
  std::unique_ptr<internal::IAudioStream> playSine(const std::string& sink, double amplitude) {
    internal::AudioPlaybackHandlers handlers;
    handlers.onRender = [this, amplitude](int16_t* pcm, int32_t frames, const AudioStreamFormat& f, int64_t) {
      for (int32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lround(std::sin(phase_) * amplitude * 32767));
        for (int32_t c = 0; c < f.channels; ++c) pcm[i * f.channels + c] = v;
        phase_ += 2 * M_PI * 440 / f.sampleRate;
      }
      return frames;
    };
    AudioHalStatus status;
    auto stream = internal::ProcessAudioHal()->openPlayback(sink, {48000, 2}, handlers, &status);
    EXPECT_TRUE(stream && stream->start() == AudioHalStatus::kOk);
    return stream;
  }

  PulseServer server_{{
      "load-module module-null-sink sink_name=spk_a rate=48000 sink_properties=device.description=SpeakerA",
      "load-module module-null-sink sink_name=spk_b rate=48000 sink_properties=device.description=SpeakerB",
      "load-module module-null-source source_name=mic_a rate=48000 description=MicA",
      "set-default-sink spk_a",
      "set-default-source mic_a",
  }};
  double phase_ = 0;
};

TEST_F(AudioDevicesCApiTest, ServerChangesArriveAsEventsInOrder) {
  EventLog log;
  ASSERT_EQ(orvan_set_audio_device_event_callback(&EventLog::Record, &log), 0);
  const std::vector<Event> initial = {
      {ORVAN_AUDIO_DEVICE_EVENT_PRESENT, "spk_a", "SpeakerA", false, 1, 0},
      {ORVAN_AUDIO_DEVICE_EVENT_PRESENT, "spk_b", "SpeakerB", false, 1, 0},
      {ORVAN_AUDIO_DEVICE_EVENT_PRESENT, "mic_a", "MicA", true, 1, 0},
      {ORVAN_AUDIO_DEVICE_EVENT_DEFAULT_CHANGED, "spk_a", "SpeakerA", false, 1, 1},
      {ORVAN_AUDIO_DEVICE_EVENT_DEFAULT_CHANGED, "mic_a", "MicA", true, 1, 1},
  };
  ASSERT_EQ(log.snapshot(), initial) << "monitors are not listed; all before the call returned";

  const int module = test::LoadNullSink(server_, "spk_c", "SpeakerC");
  ASSERT_GE(module, 0);
  EXPECT_EQ(log.next(5, 1),
            (std::vector<Event>{{ORVAN_AUDIO_DEVICE_EVENT_ADDED, "spk_c", "SpeakerC", false, 1, 0}}));
  ASSERT_EQ(server_.pacmd("update-sink-proplist spk_c device.description=Renamed"), 0);
  EXPECT_EQ(log.next(6, 1),
            (std::vector<Event>{{ORVAN_AUDIO_DEVICE_EVENT_CHANGED, "spk_c", "Renamed", false, 1, 0}}));
  ASSERT_EQ(server_.pactl("set-default-sink spk_c"), 0);
  EXPECT_EQ(log.next(7, 1), (std::vector<Event>{{ORVAN_AUDIO_DEVICE_EVENT_DEFAULT_CHANGED, "spk_c",
                                                  "Renamed", false, 1, 1}}));
  ASSERT_EQ(server_.pactl("unload-module " + std::to_string(module)), 0);
  auto removal = log.next(8, 2);
  ASSERT_EQ(removal.size(), 2u);
  // The server moves its default away before it drops the sink; a pass that
  // falls between the two sees the default change first.
  if (removal[0].type == ORVAN_AUDIO_DEVICE_EVENT_DEFAULT_CHANGED) std::swap(removal[0], removal[1]);
  EXPECT_EQ(removal[0], (Event{ORVAN_AUDIO_DEVICE_EVENT_REMOVED, "spk_c", "Renamed", false, 4, 0}));
  EXPECT_EQ(removal[1].type, ORVAN_AUDIO_DEVICE_EVENT_DEFAULT_CHANGED);
  EXPECT_EQ(removal[1].id, server_.pactlText("get-default-sink"));

  // A new callback replaces the old one: no later event reaches the old one.
  EventLog second;
  ASSERT_EQ(orvan_set_audio_device_event_callback(&EventLog::Record, &second), 0);
  const size_t oldCount = log.snapshot().size();
  ASSERT_GE(test::LoadNullSink(server_, "spk_d", "SpeakerD"), 0);
  const auto added = second.next(5, 1);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added.back().id, "spk_d");
  EXPECT_EQ(log.snapshot().size(), oldCount);
}

TEST_F(AudioDevicesCApiTest, QueriesMatchPactl) {
  const std::string defaultSink = server_.pactlText("get-default-sink");
  std::vector<char> buffer(defaultSink.size(), 'x');
  EXPECT_EQ(orvan_get_default_audio_device(false, 1, buffer.data(), static_cast<int32_t>(buffer.size())),
            ERR_INVALID_ARGUMENT)
      << "no room for the NUL";
  buffer.resize(defaultSink.size() + 1);
  ASSERT_EQ(orvan_get_default_audio_device(false, 1, buffer.data(), static_cast<int32_t>(buffer.size())), 0);
  EXPECT_EQ(std::string(buffer.data()), defaultSink);
  char input[64];
  ASSERT_EQ(orvan_get_default_audio_device(true, 1, input, sizeof input), 0);
  EXPECT_EQ(std::string(input), server_.pactlText("get-default-source"));
  EXPECT_EQ(orvan_get_default_audio_device(true, 2, input, sizeof input), ERR_NOT_SUPPORTED);
  EXPECT_EQ(orvan_get_default_audio_device(true, 3, input, sizeof input), ERR_INVALID_ARGUMENT);

  ASSERT_EQ(server_.pactl("set-sink-volume spk_b 30%"), 0);
  ASSERT_EQ(server_.pactl("set-sink-mute spk_b 1"), 0);
  float volume = 0;
  bool muted = false;
  ASSERT_EQ(orvan_get_audio_device_volume(false, "spk_b", &volume), 0);
  EXPECT_NEAR(volume, 0.30f, 0.005f);
  ASSERT_EQ(orvan_get_audio_device_muted(false, "spk_b", &muted), 0);
  EXPECT_TRUE(muted);
  ASSERT_EQ(orvan_get_audio_device_volume(false, nullptr, &volume), 0) << "the default sink";
  EXPECT_NEAR(volume, 1.0f, 0.005f);
  EXPECT_EQ(orvan_get_audio_device_volume(true, "nope", &volume), ERR_MICROPHONE_NOT_FOUND);
  EXPECT_EQ(orvan_get_audio_device_volume(true, "mic_a", nullptr), ERR_INVALID_ARGUMENT);

  int32_t role = -1;
  ASSERT_EQ(orvan_get_audio_device_role(true, &role), 0);
  EXPECT_EQ(role, ORVAN_AUDIO_DEVICE_ROLE_DEFAULT);
  EXPECT_EQ(orvan_get_audio_device_role(true, nullptr), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orvan_set_default_audio_device(true, 2), ERR_NOT_SUPPORTED);
  EXPECT_EQ(orvan_set_default_audio_device(false, 3), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orvan_set_default_audio_device(false, 1), 0);
}

TEST_F(AudioDevicesCApiTest, RecordingTestMetersAKnownSignal) {
  // A real input carrying spk_b's output: a sine played there is what it hears.
  ASSERT_FALSE(server_.pactlText("load-module module-remap-source master=spk_b.monitor "
                                 "source_name=line_in source_properties=device.description=LineIn")
                   .empty());
  auto sine = playSine("spk_b", 0.5);
  ASSERT_EQ(orvan_start_recording_device_test("line_in"), 0);
  EXPECT_EQ(orvan_start_recording_device_test("line_in"), ERR_INVALID_STATE);
  // Each reading describes one chunk; a loaded machine may let the player run
  // dry for a chunk now and then, so wait for a clean one.
  OrvanAudioDeviceTestStatus s{};
  EXPECT_TRUE(WaitUntil([&] {
    s = status(true);
    return s.frames > 9600 && std::fabs(s.peak - 0.5f) < 0.02f && std::fabs(s.rms - 0.3536f) < 0.02f;
  })) << "last peak " << s.peak << ", rms " << s.rms;
  EXPECT_TRUE(status(true).running);
  EXPECT_EQ(orvan_stop_recording_device_test(), 0);
  EXPECT_FALSE(status(true).running);
  EXPECT_EQ(orvan_stop_recording_device_test(), 0) << "stopping twice is fine";
}

TEST_F(AudioDevicesCApiTest, PlaybackTestToneArrivesOnTheSinksMonitor) {
  std::mutex lock;
  std::vector<int16_t> heard;
  internal::AudioCaptureHandlers handlers;
  handlers.onData = [&](const int16_t* pcm, int32_t frames, const AudioStreamFormat&, int64_t) {
    std::lock_guard<std::mutex> guard(lock);
    heard.insert(heard.end(), pcm, pcm + frames);
  };
  AudioHalStatus st;
  auto monitor = internal::ProcessAudioHal()->openCapture("spk_b.monitor", {48000, 1}, handlers, &st);
  ASSERT_TRUE(monitor);
  ASSERT_EQ(monitor->start(), AudioHalStatus::kOk);
  ASSERT_EQ(orvan_start_playback_device_test("spk_b", 0.5f), 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return std::count_if(heard.begin(), heard.end(), [](int16_t v) { return v > 15000; }) > 2000;
  }));
  monitor->stop();
  EXPECT_EQ(orvan_stop_playback_device_test(), 0);
  std::lock_guard<std::mutex> guard(lock);
  // Some 0.1 s of the last half second (a loaded machine may let the player
  // run dry now and then): peak at the gain, 44 periods (88 sign changes).
  bool clean = false;
  int16_t peak = 0;
  int crossings = 0;
  const size_t firstEnd = heard.size() > 24000 ? heard.size() - 24000 + 4800 : 4800;
  for (size_t end = heard.size(); end >= firstEnd && !clean; end -= 2400) {
    peak = 0;
    crossings = 0;
    for (size_t i = end - 4800 + 1; i < end; ++i) {
      peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(heard[i])));
      crossings += (heard[i - 1] < 0) != (heard[i] < 0);
    }
    clean = std::abs(peak - 16383) <= 400 && std::abs(crossings - 88) <= 2;
  }
  EXPECT_TRUE(clean) << "last window: peak " << peak << ", " << crossings << " sign changes";
  const auto s = status(false);
  EXPECT_FLOAT_EQ(s.peak, 0.5f);
  EXPECT_GT(s.frames, 4800u);
}

TEST_F(AudioDevicesCApiTest, DeviceRemovedDuringATestEndsItWithItsNotFoundCode) {
  const int sink = test::LoadNullSink(server_, "spk_gone", "Gone");
  const int source = test::LoadNullSource(server_, "mic_gone", "GoneMic");
  ASSERT_GE(sink, 0);
  ASSERT_GE(source, 0);
  ASSERT_EQ(orvan_start_playback_device_test("spk_gone", 0.5f), 0);
  ASSERT_EQ(orvan_start_recording_device_test("mic_gone"), 0);
  ASSERT_EQ(server_.pactl("unload-module " + std::to_string(sink)), 0);
  ASSERT_EQ(server_.pactl("unload-module " + std::to_string(source)), 0);
  ASSERT_TRUE(WaitUntil([&] { return !status(false).running && !status(true).running; }));
  EXPECT_EQ(status(false).error, ERR_SPEAKER_NOT_FOUND);
  EXPECT_EQ(status(true).error, ERR_MICROPHONE_NOT_FOUND);
}

TEST(AudioDevicesCApiArguments, GainMustBeInZeroToOne) {
  for (float gain : {0.0f, -0.5f, 1.5f, std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(orvan_start_playback_device_test("x", gain), ERR_INVALID_ARGUMENT) << gain;
  }
  EXPECT_EQ(orvan_get_audio_device_test_status(true, nullptr), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orvan_get_default_audio_device(true, 1, nullptr, 10), ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace orvan
