// The sound an RTMP push carries for each audio source type, pulled back from
// nginx and decoded: on a private PulseAudio server the microphone plays one
// tone and the system sound (the default output's monitor) another, so a push
// of the microphone must carry its tone and not the system's, and the
// reverse; both mixed carry both. The device the application picks through
// orvan_streaming_set_audio_device is the microphone the push captures. The
// audio preview plays the microphone on the speakers over WHIP too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orvan/orvan_global_c.h"
#include "orvan/orvan_streaming_c.h"
#include "orvan/streaming_manager.h"
#include "orvan/video_renderer.h"
#include "platform/audio_hal.h"
#include "streaming/audio_sources/audio_source.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming_manager/pulled_stream.h"
#include "support/av_pattern.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr double kMicrophoneHz = 440.0;
constexpr double kSystemHz = 1000.0;
constexpr double kOtherMicrophoneHz = 700.0;
constexpr double kAmplitude = 0.3;  // of full scale; two of them mixed do not clip
constexpr double kPlaySeconds = 120.0;
constexpr auto kWait = 30s;
// A tone counts as carried when it holds at least this share of the pulled
// sound's power, and as absent when it is this far below the carried one
// (AAC at 128 kbit/s keeps a sine; a leak of the other source would be within
// a few dB of it).
constexpr double kCarriedShareDb = -10.0;
constexpr double kAbsentBelowDb = 30.0;
// Tones are measured in windows of this many frames (0.1 s, whole cycles of
// every tone above): on a loaded machine a capture that stalls for longer
// than the 20-30 ms the push's mix keeps in hand gets 10-20 ms of silence in
// the push, after which the tone goes on with its phase turned. Measured over
// the whole pull one such gap can cancel most of the tone (-10 dB for a turn
// of 2.5 rad halfway); in windows it costs one window.
constexpr size_t kToneWindowFrames = 4800;

class ManagerAudioSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    ASSERT_TRUE(nginx_.started()) << nginx_.error();
    pulse_ = std::make_unique<PulseServer>(std::vector<std::string>{
        "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
        "sink_properties=device.description=Speakers",
        "load-module module-null-sink sink_name=feed rate=48000 channels=2 sink_properties=device.description=Feed",
        "load-module module-remap-source master=feed.monitor source_name=mic rate=48000 channels=2 "
        "source_properties=device.description=Microphone",
        "load-module module-null-sink sink_name=feed2 rate=48000 channels=2 "
        "sink_properties=device.description=Feed2",
        "load-module module-remap-source master=feed2.monitor source_name=mic2 rate=48000 channels=2 "
        "source_properties=device.description=Headset",
        "set-default-sink speakers",
        "set-default-source mic",
    });
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    previous_ = internal::ReplaceProcessAudioHal(internal::CreatePulseAudioHal(pulse_->address()));
    play(microphone_, "feed", kMicrophoneHz);
    play(system_, "speakers", kSystemHz);
    play(otherMicrophone_, "feed2", kOtherMicrophoneHz);
  }
  void TearDown() override {
    if (manager_) {
      manager_->stopStreaming();
      manager_->release();
    }
    feeder_.reset();
    manager_.reset();
    orvan_set_recording_device(nullptr);
    microphone_.stop();
    system_.stop();
    otherMicrophone_.stop();
    if (pulse_) internal::ReplaceProcessAudioHal(previous_);
  }

  void play(ChildProcess& player, const std::string& sink, double hz) {
    const std::string wav = dir_.write(sink + ".wav", SineWav(hz, kAmplitude, kPlaySeconds));
    std::string error;
    ASSERT_TRUE(PlayIntoSink(*pulse_, player, sink, wav, dir_.file(sink + ".log"), &error)) << error;
  }

  StreamConfig config(const std::string& stream, AudioSourceType type) const {
    StreamConfig config;
    config.width = 320;
    config.height = 180;
    config.fps = 15;
    config.videoBitrate = 300000;
    config.protocol = static_cast<int32_t>(StreamingProtocol::RTMP);
    config.audioSourceType = type;
    config.host = "127.0.0.1";
    config.port = nginx_.port();
    config.appName = "live";
    config.streamName = stream;
    const auto [t, token] = nginx_.publishAuth(stream);
    config.nginxT = t;
    config.nginxToken = token;
    return config;
  }

  // Pushes `type` with pictures of the application's, until STREAMING.
  void push(const std::string& stream, AudioSourceType type) {
    manager_ = IStreamingManager::create();
    manager_->updateStreamConfig(config(stream, type));
    ASSERT_EQ(manager_->initialize(), 0);
    manager_->setStreamingListener(&trail_);
    ASSERT_EQ(manager_->useCustomVideoSource(), 0);
    IStreamingManager* manager = manager_.get();
    feeder_ = std::make_unique<AvPatternFeeder>(
        320, 180, 15, [manager](const std::shared_ptr<IVideoFrame>& frame) { manager->pushVideoFrame(frame); },
        nullptr);
    feeder_->start();
    ASSERT_EQ(manager_->startStreaming(), 0);
    ASSERT_TRUE(WaitUntil([&] { return trail_.saw(StreamingState::STREAMING); }, kWait)) << trail_.text();
  }

  TempDir dir_;
  NginxRtmpProcess nginx_;
  std::unique_ptr<PulseServer> pulse_;
  std::shared_ptr<internal::IAudioHal> previous_;
  ChildProcess microphone_, system_, otherMicrophone_;
  StateTrail trail_;
  std::unique_ptr<IStreamingManager> manager_;
  std::unique_ptr<AvPatternFeeder> feeder_;
};

// The mean power of the `hz` tone over the whole windows of `x` (a sine of
// amplitude A: A^2/4, as TonePower).
double WindowedTonePower(const std::vector<double>& x, double hz) {
  const size_t windows = x.size() / kToneWindowFrames;
  double sum = 0;
  for (size_t w = 0; w < windows; ++w) {
    const auto first = x.begin() + static_cast<std::ptrdiff_t>(w * kToneWindowFrames);
    sum += TonePower(std::vector<double>(first, first + static_cast<std::ptrdiff_t>(kToneWindowFrames)), hz);
  }
  return windows == 0 ? 0.0 : sum / static_cast<double>(windows);
}

// The tone's share of the sound's power, in dB (a sine alone: 0 dB).
double WindowedToneShareDb(const std::vector<double>& x, double hz) {
  const size_t frames = x.size() / kToneWindowFrames * kToneWindowFrames;
  double total = 0;
  for (size_t i = 0; i < frames; ++i) total += x[i] * x[i];
  if (total <= 0) return -200.0;
  return 10.0 * std::log10(std::max(2.0 * WindowedTonePower(x, hz) / (total / static_cast<double>(frames)), 1e-20));
}

// Which tones of the pulled sound are carried and which absent.
void ExpectTones(const std::vector<double>& pulled, const std::vector<double>& carried,
                 const std::vector<double>& absent, const std::string& log) {
  ASSERT_GT(pulled.size(), 48000u) << log;
  double weakestCarried = INFINITY;
  for (double hz : carried) {
    EXPECT_GT(WindowedToneShareDb(pulled, hz), kCarriedShareDb) << hz << " Hz should be carried";
    weakestCarried = std::min(weakestCarried, WindowedTonePower(pulled, hz));
  }
  for (double hz : absent) {
    const double below = 10.0 * std::log10(weakestCarried / (WindowedTonePower(pulled, hz) + 1e-12));
    EXPECT_GT(below, kAbsentBelowDb) << hz << " Hz should be absent";
  }
}

TEST_F(ManagerAudioSourcesTest, EachSourceTypeCarriesItsOwnSound) {
  const struct {
    const char* stream;
    AudioSourceType type;
    std::vector<double> carried, absent;
  } cases[] = {
      {"src-mic", AUDIO_SOURCE_MICROPHONE, {kMicrophoneHz}, {kSystemHz}},
      {"src-system", AUDIO_SOURCE_LOOPBACK, {kSystemHz}, {kMicrophoneHz}},
      {"src-mixed", AUDIO_SOURCE_MIXED, {kMicrophoneHz, kSystemHz}, {kOtherMicrophoneHz}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AudioSourceTypeName(c.type));
    trail_.clear();
    ASSERT_NO_FATAL_FAILURE(push(c.stream, c.type));
    std::string log;
    const std::vector<double> pulled = PullAudio(nginx_.url(c.stream), 4.0, 1.0, &log);
    ExpectTones(pulled, c.carried, c.absent, log + trail_.text());
    manager_->stopStreaming();
    manager_->release();
    feeder_.reset();
    manager_.reset();
  }
}

// The type chosen during a push takes effect on the running capture.
TEST_F(ManagerAudioSourcesTest, ATypeChosenDuringThePushTakesEffect) {
  ASSERT_NO_FATAL_FAILURE(push("src-switch", AUDIO_SOURCE_MIXED));
  manager_->setAudioSourceType(AUDIO_SOURCE_LOOPBACK);
  EXPECT_EQ(manager_->getAudioSourceType(), AUDIO_SOURCE_LOOPBACK);
  std::string log;
  const std::vector<double> pulled = PullAudio(nginx_.url("src-switch"), 4.0, 1.0, &log);
  ExpectTones(pulled, {kSystemHz}, {kMicrophoneHz}, log + trail_.text());
}

// The audio preview of a WHIP publisher (which captures for its connection
// on its own) plays the captured microphone on the playback device.
TEST_F(ManagerAudioSourcesTest, TheAudioPreviewPlaysTheMicrophoneOnWhip) {
  XvfbDisplay x(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("ORVAN_RENDERER", "avsamplelayer", 1);
  struct Unset {
    ~Unset() {
      unsetenv("ORVAN_RENDERER");
      unsetenv("DISPLAY");
    }
  } unset;
  // The speakers carry the preview alone.
  system_.stop();
  StreamConfig whip = config("preview-whip", AUDIO_SOURCE_MICROPHONE);
  whip.protocol = static_cast<int32_t>(StreamingProtocol::RTC);
  manager_ = IStreamingManager::create();
  manager_->updateStreamConfig(whip);
  ASSERT_EQ(manager_->initialize(), 0);
  ASSERT_EQ(manager_->getCurrentProtocol(), StreamingProtocol::RTC);
  manager_->setAudioPreviewEnabled(true);
  const Window view = x.createWindow(160, 90);
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(x.name().c_str()), XCloseDisplay);
  ASSERT_NE(connection, nullptr);
  NativeX11View native{connection.get(), view};
  ASSERT_EQ(manager_->startPreview(&native), 0);

  const std::string recorded = dir_.file("speakers.raw");
  std::string out;
  RunCommand("timeout 4 parec --server=" + ShellQuote(pulse_->address()) +
                 " --device=speakers.monitor --raw --format=s16le --rate=48000 --channels=1 > " + ShellQuote(recorded) +
                 " 2>&1",
             out);
  std::vector<double> heard;
  if (FILE* file = std::fopen(recorded.c_str(), "rb")) {
    int16_t value = 0;
    while (std::fread(&value, sizeof value, 1, file) == 1) heard.push_back(value);
    std::fclose(file);
  }
  manager_->stopPreview();
  ASSERT_GT(heard.size(), 48000u) << out;
  const std::vector<double> settled(heard.begin() + 24000, heard.end());
  EXPECT_GT(Rms(settled), 1000.0) << "the preview is silent";
  // The microphone's tone stands out of every other probed frequency (a
  // loaded machine's playback gaps spread some power, never into one tone).
  for (double other : {kSystemHz, kOtherMicrophoneHz, 1500.0, 2500.0}) {
    EXPECT_GT(10.0 * std::log10(TonePower(settled, kMicrophoneHz) / (TonePower(settled, other) + 1e-12)),
              kAbsentBelowDb)
        << other << " Hz against the microphone's tone";
  }
}

// A manager made in C++ takes the process's device choice as the C handle
// does: the microphone the process picks, or the manager picks for it, is
// the one its push captures, and its capture volume (clamped to 0..1)
// applies to the running capture.
TEST_F(ManagerAudioSourcesTest, AManagerMadeInCppFollowsTheMicrophoneChoiceAndItsCaptureVolume) {
  ASSERT_NO_FATAL_FAILURE(push("src-cpp-device", AUDIO_SOURCE_MICROPHONE));
  std::string log;
  ASSERT_EQ(orvan_set_recording_device("mic2"), 0);
  EXPECT_EQ(manager_->getStreamConfig().recordingDeviceId, "mic2");
  const std::vector<double> chosen = PullAudio(nginx_.url("src-cpp-device"), 4.0, 1.0, &log);
  ExpectTones(chosen, {kOtherMicrophoneHz}, {kMicrophoneHz, kSystemHz}, log);

  EXPECT_EQ(manager_->setAudioDevice(""), 0);
  EXPECT_EQ(manager_->setAudioDevice("no-such-microphone"), 1);
  const std::vector<double> picked = PullAudio(nginx_.url("src-cpp-device"), 4.0, 1.0, &log);
  ExpectTones(picked, {kMicrophoneHz}, {kOtherMicrophoneHz, kSystemHz}, log);

  const struct {
    float set;
    float stored;
  } volumes[] = {{1.7f, 1.0f}, {0.25f, 0.25f}, {-0.2f, 0.0f}};
  for (const auto& v : volumes) {
    manager_->setAudioCaptureVolume(v.set);
    EXPECT_EQ(manager_->getAudioCaptureVolume(), v.stored) << v.set;
  }
  const std::vector<double> silenced = PullAudio(nginx_.url("src-cpp-device"), 4.0, 1.0, &log);
  ASSERT_GT(silenced.size(), 48000u) << log;
  EXPECT_LT(WindowedTonePower(silenced, kMicrophoneHz), WindowedTonePower(picked, kMicrophoneHz) / 1000)
      << "volume 0 leaves the microphone audible";
}

// The C interface: a zero-filled record with the microphone, and the device
// picked through the streaming handle is the one the push captures.
TEST_F(ManagerAudioSourcesTest, TheDevicePickedThroughTheHandleIsTheOneCaptured) {
  OrvanStreamingHandle handle = orvan_streaming_create();
  ASSERT_NE(handle, nullptr);
  const StreamConfig wanted = config("src-device", AUDIO_SOURCE_MICROPHONE);
  OrvanStreamConfig c{};
  c.width = wanted.width;
  c.height = wanted.height;
  c.fps = wanted.fps;
  c.protocol = wanted.protocol;
  c.audio_source_type = AUDIO_SOURCE_MICROPHONE;
  c.host = wanted.host.c_str();
  c.port = wanted.port;
  c.app_name = wanted.appName.c_str();
  c.stream_name = wanted.streamName.c_str();
  c.nginx_t = wanted.nginxT.c_str();
  c.nginx_token = wanted.nginxToken.c_str();
  ASSERT_EQ(orvan_streaming_update_config(handle, &c), 0);
  ASSERT_EQ(orvan_streaming_initialize(handle), 0);
  EXPECT_EQ(orvan_streaming_set_audio_device(handle, "mic2"), 0);
  ASSERT_EQ(orvan_streaming_use_custom_video(handle), 0);
  AvPatternFeeder feeder(
      320, 180, 15,
      [handle](const std::shared_ptr<IVideoFrame>& frame) {
        orvan_streaming_push_video_frame(handle, frame->dataY(), frame->strideY(), frame->dataU(),
                                         frame->strideU(),
                                         frame->dataV(), frame->strideV(), frame->width(), frame->height(),
                                         frame->timestampNs());
      },
      nullptr);
  feeder.start();
  ASSERT_EQ(orvan_streaming_start(handle), 0);
  ASSERT_TRUE(WaitUntil([&] { return orvan_streaming_get_state(handle) == ORVAN_STREAMING_STREAMING; }, kWait));
  std::string log;
  const std::vector<double> pulled = PullAudio(nginx_.url("src-device"), 4.0, 1.0, &log);
  ExpectTones(pulled, {kOtherMicrophoneHz}, {kMicrophoneHz, kSystemHz}, log);

  // Back to the default microphone while the push runs.
  EXPECT_EQ(orvan_streaming_set_audio_device(handle, nullptr), 0);
  const std::vector<double> after = PullAudio(nginx_.url("src-device"), 4.0, 1.0, &log);
  ExpectTones(after, {kMicrophoneHz}, {kOtherMicrophoneHz, kSystemHz}, log);
  feeder.stop();
  orvan_streaming_stop(handle);
  orvan_streaming_destroy(handle);
}

}  // namespace
}  // namespace orvan::test
