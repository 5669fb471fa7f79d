// A real call with the microphone echo processor in its uplink-library mode
// ("dorevi"): two engines in separate processes, each with the SDK's audio
// modules on its own PulseAudio server. Bob's microphone speaks (espeak-ng);
// Alice's speaker output reaches her microphone through a synthetic room
// (delay, a few decaying reflections, a mildly non-linear loudspeaker). What
// Bob receives must carry little of his own voice, and Alice's own speech
// must still reach him.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_call_audio_fixture.h"
#include "support/child_process.h"
#include "support/echo/speech.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr char kVhost[] = "audio";
constexpr int kOneToOne = 0;
constexpr int kRate = kCallAudioRate;
// The echo Bob may hear of himself, below the echo in Alice's microphone.
constexpr double kMinSuppressionDb = 20.0;
// Alice's own speech reaches Bob within this of its level at her microphone.
constexpr double kNearLossDb = 12.0;

// A 48 kHz stereo 16-bit WAV of mono samples, repeated to `seconds`.
std::string StereoWav(const std::vector<int16_t>& mono, double seconds) {
  const size_t frames = static_cast<size_t>(seconds * kRate);
  std::string pcm(frames * 4, '\0');
  for (size_t i = 0; i < frames; ++i) {
    const int16_t v = mono[i % mono.size()];
    std::memcpy(&pcm[i * 4], &v, 2);
    std::memcpy(&pcm[i * 4 + 2], &v, 2);
  }
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + le32(static_cast<uint32_t>(36 + pcm.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(2) +
         le32(kRate) + le32(kRate * 4) + le16(4) + le16(16) + "data" + le32(static_cast<uint32_t>(pcm.size())) + pcm;
}

// Alice's room: her sound server carries what her speaker plays into her
// microphone along a direct path and a weaker reflection (loopbacks with
// their own delays and gains), on its own clock. A room must not change while
// it is measured: an ffmpeg between monitor and sink did, on a busy machine
// (every time its output ran dry the sink played silence while its input
// kept queueing, so the delay grew in steps: 114, 127, then 167 ms within
// 20 s); the server's loopbacks hold their delay. Her own voice is played
// into the microphone while she talks; the microphone's level is read from
// its sink's monitor.
class SyntheticRoom {
 public:
  // One way from the speaker to the microphone.
  struct Path {
    int delayMs;
    int volumePercent;
  };
  static constexpr Path kPaths[] = {{60, 50}, {72, 20}};

  SyntheticRoom(const std::string& server, std::string near_wav)
      : server_(server), hal_(internal::CreatePulseAudioHal(server)), near_wav_(std::move(near_wav)) {}

  bool start() {
    bool carried = true;
    for (const Path& path : kPaths) carried = carried && addPath(path);
    internal::AudioCaptureHandlers in;
    in.onData = [this](const int16_t* pcm, int32_t frames, const internal::AudioStreamFormat& format, int64_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int32_t i = 0; i < frames; ++i) {
        const double v = pcm[i * format.channels];
        energy_ += v * v;
      }
      samples_ += frames;
    };
    microphone_ = hal_->openCapture("feed.monitor", {kRate, 2}, in, nullptr);
    return carried && microphone_ && microphone_->start() == internal::AudioHalStatus::kOk;
  }

  bool talk() {
    std::string error;
    return voice_.spawn({"/usr/bin/paplay", "--server=" + server_, "--device=feed", dir_.write("near.wav", near_wav_)},
                        dir_.file("near-paplay.log"), &error);
  }
  // What went wrong setting the room up.
  std::string log() const { return errors_; }
  // Starts a new measuring window of the microphone.
  void mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    energy_ = 0;
    samples_ = 0;
  }
  // RMS of the microphone since mark().
  double levelDbfs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return 10 * std::log10(energy_ / std::max<double>(1.0, static_cast<double>(samples_)) / (32768.0 * 32768.0) + 1e-20);
  }

 private:
  // `pactl` against Alice's server; its output, or nullopt when it failed.
  std::optional<std::string> pactl(const std::string& args) {
    FILE* pipe = ::popen(("/usr/bin/pactl --server=" + server_ + " " + args + " 2>&1").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) {
      errors_ += "pactl " + args + ": " + out;
      return std::nullopt;
    }
    return out;
  }
  // A loopback from the speaker's monitor into the microphone's sink, at
  // the path's delay, turned down to its volume.
  bool addPath(const Path& path) {
    const auto module = pactl("load-module module-loopback source=spk.monitor sink=feed source_dont_move=true "
                              "sink_dont_move=true latency_msec=" + std::to_string(path.delayMs));
    if (!module) return false;
    const std::string owner = "Owner Module: " + std::to_string(std::atoi(module->c_str()));
    const auto inputs = pactl("list sink-inputs");
    if (!inputs) return false;
    const size_t at = inputs->find(owner);
    const size_t input = at == std::string::npos ? at : inputs->rfind("Sink Input #", at);
    if (input == std::string::npos) {
      errors_ += "no sink input of " + owner + "\n";
      return false;
    }
    const int index = std::atoi(inputs->c_str() + input + std::strlen("Sink Input #"));
    return pactl("set-sink-input-volume " + std::to_string(index) + " " + std::to_string(path.volumePercent) + "%")
        .has_value();
  }

  std::string server_;
  TempDir dir_;
  ChildProcess voice_;
  std::string errors_;
  std::unique_ptr<internal::IAudioHal> hal_;
  std::unique_ptr<internal::IAudioStream> microphone_;
  std::string near_wav_;
  std::mutex mutex_;
  double energy_ = 0;
  long samples_ = 0;
};

// The echo canceller the microphone echo processor runs: [audio].aec.
class EchoCancellingCallTest : public CallAudioTest, public testing::WithParamInterface<const char*> {};

// The cancellers follow the far end on the timeline of when its audio is
// heard. Under load the playout runs dry now and then; the device plays
// the gap through and every later frame keeps the time of its place (what
// comes too late for its place is skipped), so the reference stays where
// the echo is.
TEST_P(EchoCancellingCallTest, FarEndHearsLittleOfItsEchoAndTheNearTalkerComesThrough) {
  const std::string mode = GetParam();
  const std::vector<int16_t> far = SpokenSentences(Talker::kFarEnd, kRate);
  const std::vector<int16_t> near = SpokenSentences(Talker::kNearEnd, kRate);
  if (far.empty() || near.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg is missing";

  // Sound servers that keep their clocks under load, as sound cards do.
  CallAudioSide aliceSide("alice", true), bobSide("bob", true);
  ASSERT_TRUE(aliceSide.ok() && bobSide.ok());
  TempDir dir;
  const std::string config = dir.write("orvan_sdk_internal.json", nlohmann::json{{"audio", {{"aec", mode}}}}.dump());
  SyntheticRoom room(aliceSide.address(), StereoWav(near, 60));
  ASSERT_TRUE(room.start());
  ASSERT_TRUE(bobSide.listen());
  EngineHostProcess& alice = startAudioHost("alice", aliceSide, {{"internalConfig", config}});
  EngineHostProcess& bob = startAudioHost("bob", bobSide);
  alice.request({{"cmd", "watchLog"}, {"text", "echo path"}});
  alice.request({{"cmd", "watchLog"}, {"text", "timing moved"}});
  alice.request({{"cmd", "watchLog"}, {"text", "PulseAudioStream"}});
  ASSERT_NO_FATAL_FAILURE(joinChannel(alice, kVhost, "alice", kOneToOne));
  ASSERT_NO_FATAL_FAILURE(joinChannel(bob, kVhost, "bob", kOneToOne));
  ASSERT_TRUE(bobSide.playWavIntoMicrophone(StereoWav(far, 120)));

  // Bob talks; his voice plays in Alice's room and comes back into her
  // microphone. Wait for it to arrive, give the canceller time, then measure.
  ASSERT_TRUE(WaitUntil(
      [&] {
        room.mark();
        std::this_thread::sleep_for(500ms);
        return room.levelDbfs() > -50.0;
      },
      40s))
      << "Bob's voice never reached Alice's room: " << room.log();
  std::this_thread::sleep_for(10s);
  room.mark();
  double from = bobSide.heardSeconds();
  std::this_thread::sleep_for(10s);
  const double echo_db = room.levelDbfs();
  const double bob_hears_db = bobSide.levelDbfs(from, bobSide.heardSeconds());
  std::printf("%s call, single talk: echo at Alice's microphone %.1f dBFS, at Bob's speaker %.1f dBFS "
              "(%.1f dB suppressed)\n",
              mode.c_str(), echo_db, bob_hears_db, echo_db - bob_hears_db);
  EXPECT_GT(echo_db - bob_hears_db, kMinSuppressionDb);

  // Bob falls silent and Alice talks: her voice must reach him.
  bobSide.stopMicrophone();
  ASSERT_TRUE(room.talk());
  std::this_thread::sleep_for(3s);
  room.mark();
  from = bobSide.heardSeconds();
  std::this_thread::sleep_for(8s);
  const double voice_db = room.levelDbfs();
  const double bob_hears_alice_db = bobSide.levelDbfs(from, bobSide.heardSeconds());
  std::printf("%s call, near end: Alice's voice at her microphone %.1f dBFS, at Bob's speaker %.1f dBFS\n",
              mode.c_str(), voice_db, bob_hears_alice_db);
  EXPECT_GT(bob_hears_alice_db, voice_db - kNearLossDb);
  // What Alice's echo processor saw along the way.
  for (const nlohmann::json& event : alice.events()) {
    if (event.value("event", "") == "log") std::printf("alice: %s\n", event.value("text", "").c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Cancellers, EchoCancellingCallTest, testing::Values("dorevi", "aec3"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace orvan::test
