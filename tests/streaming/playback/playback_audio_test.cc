// Sound of a played file as it reaches the audio device (the private
// PulseAudio's null sink, recorded from its monitor): at another rate the
// tone lasts accordingly and keeps its pitch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "streaming/playback/playback_audio_server.h"
#include "streaming/playback/test_media.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRecordRate = 48000;
constexpr double kMediaSeconds = 3.0;
constexpr double kToneHz = 1000.0;

// What a recording of the sink holds: seconds of tone (20 ms blocks louder
// than silence) and the tone's frequency: the median over 100 ms blocks with
// no gap in them (a busy machine may leave the device short now and then) of
// the rising zero crossings' rate, timed between the first and the last.
struct HeardTone {
  double seconds = 0;
  double hz = 0;
};

HeardTone Analyse(const std::vector<int16_t>& pcm) {
  constexpr int kBlock = kRecordRate / 50;
  constexpr double kSoundRms = 0.02 * 32768;
  HeardTone heard;
  int64_t soundingSamples = 0;
  for (size_t start = 0; start + kBlock <= pcm.size(); start += kBlock) {
    double energy = 0;
    for (int i = 0; i < kBlock; ++i) energy += double(pcm[start + i]) * pcm[start + i];
    if (std::sqrt(energy / kBlock) >= kSoundRms) soundingSamples += kBlock;
  }
  heard.seconds = double(soundingSamples) / kRecordRate;

  constexpr int kLongBlock = kRecordRate / 10;
  constexpr int kGapSamples = kRecordRate / 2000;  // half a millisecond of silence
  std::vector<double> rates;
  for (size_t start = 0; start + kLongBlock <= pcm.size(); start += kLongBlock) {
    int quiet = 0, longestQuiet = 0;
    double first = -1, last = -1;
    int crossings = 0;
    for (int i = 0; i < kLongBlock; ++i) {
      const int16_t v = pcm[start + i];
      quiet = std::abs(v) < 64 ? quiet + 1 : 0;
      longestQuiet = std::max(longestQuiet, quiet);
      if (i > 0 && pcm[start + i - 1] < 0 && v >= 0) {
        const double a = pcm[start + i - 1], b = v;
        const double at = i - 1 + (-a) / (b - a);
        if (first < 0) first = at;
        last = at;
        ++crossings;
      }
    }
    if (longestQuiet >= kGapSamples || crossings < 10) continue;
    rates.push_back((crossings - 1) / (last - first) * kRecordRate);
  }
  if (!rates.empty()) {
    std::sort(rates.begin(), rates.end());
    heard.hz = rates[rates.size() / 2];
  }
  return heard;
}

class PlaybackAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PlaybackAudioServer() == nullptr) GTEST_SKIP() << "no audio server (pulseaudio is not installed)";
    ASSERT_EQ(MakeTestFile(dir_.file("tone.mp4"), kMediaSeconds), "");
  }

  // Plays the file at `rate` while the sink's monitor is recorded.
  HeardTone PlayAt(double rate) {
    const std::string raw = dir_.file("heard.raw");
    std::remove(raw.c_str());
    ChildProcess recorder;
    std::string error;
    const std::string command = "exec /usr/bin/parec --server=" + ShellQuote(PlaybackAudioServer()->address()) +
                                " --device=" + kPlaybackSink + ".monitor --format=s16le --rate=" +
                                std::to_string(kRecordRate) + " --channels=1 --raw > " + ShellQuote(raw);
    EXPECT_TRUE(recorder.spawn({"/bin/sh", "-c", command}, dir_.file("parec.log"), &error)) << error;
    std::this_thread::sleep_for(300ms);
    RecordingListener listener;
    auto player = IPullPlayer::create();
    EXPECT_EQ(player->initialize(PullConfig()), 0);
    player->setPullListener(&listener);
    player->setPlaybackRate(rate);
    EXPECT_EQ(player->startPull(dir_.file("tone.mp4"), nullptr), 0);
    EXPECT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("finished"); }, 20s));
    std::this_thread::sleep_for(500ms);  // the device's buffer plays out
    player->stopPull();
    recorder.stop();
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return Analyse(pcm);
  }

  TempDir dir_;
};

TEST_F(PlaybackAudioTest, AnotherRateChangesTheTempoAndKeepsThePitch) {
  for (const double rate : {1.0, 1.5, 0.75}) {
    SCOPED_TRACE(rate);
    const HeardTone heard = PlayAt(rate);
    EXPECT_NEAR(heard.seconds, kMediaSeconds / rate, 0.35);
    EXPECT_NEAR(heard.hz, kToneHz, 15);
    if (getenv("ORVAN_TEST_LOG")) printf("rate %.2f: %.2f s of tone at %.1f Hz\n", rate, heard.seconds, heard.hz);
  }
}

}  // namespace
}  // namespace orvan::test
