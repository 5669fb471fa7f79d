// The echo reference: what playout modules play, and when it is heard,
// reaches every subscriber's mixer as 48 kHz stereo; a read returns what was
// heard in a given 10 ms, however the audio arrived.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_device_module/echo_reference_mixer.h"

namespace orvan::streaming {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kT0 = 1'000'000 * kMs;  // an arbitrary steady-clock time

EchoReferenceChunk Filled(int16_t value) {
  EchoReferenceChunk chunk;
  chunk.fill(value);
  return chunk;
}

// A chunk whose frame i holds first + i on both channels.
EchoReferenceChunk Ramp(int16_t first) {
  EchoReferenceChunk chunk;
  for (int i = 0; i < kEchoReferenceFrames; ++i) {
    chunk[2 * i] = chunk[2 * i + 1] = static_cast<int16_t>(first + i);
  }
  return chunk;
}

// Pushes `count` ramp chunks of `key`, chunk k heard at start + k * 10 ms
// (plus its entry in `noiseMs`, when given), frame values continuing from 0.
void PushRamps(EchoReferenceMixer& mixer, const void* key, int count, int64_t start,
               const std::vector<int>& noiseMs = {}) {
  for (int k = 0; k < count; ++k) {
    const int64_t noise = noiseMs.empty() ? 0 : noiseMs[static_cast<size_t>(k) % noiseMs.size()] * kMs;
    mixer.push(key, Ramp(static_cast<int16_t>(k * kEchoReferenceFrames)), start + k * 10 * kMs + noise);
  }
}

TEST(EchoReferenceMixerTest, ReadsWhatWasHeardThenHoweverItArrived) {
  EchoReferenceMixer mixer;
  int key = 0;
  // Ten chunks handed over at once (a burst), then read chunk by chunk, and
  // between chunk boundaries.
  PushRamps(mixer, &key, 10, kT0);
  struct Read {
    int64_t atMs;
    int16_t firstFrame;
  };
  for (const Read& r : {Read{30, 1440}, Read{0, 0}, Read{90, 4320}, Read{35, 1680}, Read{12, 576}}) {
    const EchoReferenceChunk chunk = mixer.read(kT0 + r.atMs * kMs);
    EXPECT_EQ(chunk[0], r.firstFrame) << "at " << r.atMs << " ms";
    EXPECT_EQ(chunk[2 * 479 + 1], r.firstFrame + 479) << "at " << r.atMs << " ms";
  }
}

TEST(EchoReferenceMixerTest, WhatWasNotHeardReadsAsSilence) {
  EchoReferenceMixer mixer;
  int key = 0;
  PushRamps(mixer, &key, 3, kT0);
  // Half before the source started, then its first frames.
  EchoReferenceChunk chunk = mixer.read(kT0 - 5 * kMs);
  EXPECT_EQ(chunk[0], 0);
  EXPECT_EQ(chunk[2 * 240], 0);
  EXPECT_EQ(chunk[2 * 241], 1);
  // Past what was handed over.
  chunk = mixer.read(kT0 + 25 * kMs);
  EXPECT_EQ(chunk[2 * 239], 1440 - 1);
  EXPECT_EQ(chunk[2 * 240], 0);
}

TEST(EchoReferenceMixerTest, SumsSourcesWithClampingNotWrapping) {
  EchoReferenceMixer mixer;
  int a = 0, b = 0;
  mixer.push(&a, Filled(30000), kT0);
  mixer.push(&b, Filled(30000), kT0);
  EXPECT_EQ(mixer.read(kT0)[7], 32767);
  mixer.push(&a, Filled(-30000), kT0 + 10 * kMs);
  mixer.push(&b, Filled(-30000), kT0 + 10 * kMs);
  EXPECT_EQ(mixer.read(kT0 + 10 * kMs)[7], -32768);
}

TEST(EchoReferenceMixerTest, TimingNoiseDoesNotMoveTheTimeline) {
  EchoReferenceMixer mixer;
  int key = 0;
  PushRamps(mixer, &key, 20, kT0, {0, 3, -2, 4, -4, 1});
  EXPECT_EQ(mixer.resyncs(&key), 0);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(mixer.read(kT0 + k * 10 * kMs)[0], k * kEchoReferenceFrames) << "chunk " << k;
  }
}

// The device played a gap of silence (the player ran dry), or dropped audio:
// every chunk after it is heard that much later (earlier) than the timeline
// expects. Once that lasts, the timeline moves by it, taking the chunks
// already pushed since the step along; small gaps as well as large ones.
TEST(EchoReferenceMixerTest, AStepInPlayTimesMovesTheTimelineAndTheChunksSinceIt) {
  constexpr int kBefore = 5;
  constexpr int kAfter = SteadyTimeFollower::kStepChunks + 3;
  for (const int stepMs : {15, 54, 90, -20}) {
    EchoReferenceMixer mixer;
    int key = 0;
    PushRamps(mixer, &key, kBefore, kT0);
    for (int k = kBefore; k < kBefore + kAfter; ++k) {
      mixer.push(&key, Filled(static_cast<int16_t>(100 + k)), kT0 + (k * 10 + stepMs) * kMs);
    }
    EXPECT_EQ(mixer.resyncs(&key), 1) << stepMs << " ms";
    for (int k = kBefore; k < kBefore + kAfter; ++k) {
      EXPECT_EQ(mixer.read(kT0 + (k * 10 + stepMs) * kMs)[0], 100 + k) << stepMs << " ms, chunk " << k;
    }
    if (stepMs > 0) {
      // The gap itself, and what was heard before it, stay.
      EXPECT_EQ(mixer.read(kT0 + kBefore * 10 * kMs)[0], 0) << stepMs << " ms";
      EXPECT_EQ(mixer.read(kT0 + (kBefore - 1) * 10 * kMs)[0], (kBefore - 1) * kEchoReferenceFrames);
    } else {
      // The device skipped the end of what it had; the rest stays.
      EXPECT_EQ(mixer.read(kT0)[0], 0);
      EXPECT_EQ(mixer.read(kT0 + 10 * kMs)[0], kEchoReferenceFrames);
    }
  }
}

// Noise that leans one way for a while is not a step until every chunk of
// a step's length shows it.
TEST(EchoReferenceMixerTest, NoiseOffTheTimelineOneWayForAWhileDoesNotMoveIt) {
  EchoReferenceMixer mixer;
  int key = 0;
  PushRamps(mixer, &key, 60, kT0, {7, 9, 2, 12, 8, 6});
  EXPECT_EQ(mixer.resyncs(&key), 0);
  EXPECT_EQ(mixer.read(kT0 + 307 * kMs)[0], 30 * kEchoReferenceFrames);  // anchored at the first (+7 ms)
}

// A sound server's interpolated clock creeps away between its timing
// updates and snaps back at each: off one way for long, but never flat.
TEST(EchoReferenceMixerTest, AClockThatCreepsAndSnapsBackDoesNotMoveTheTimeline) {
  EchoReferenceMixer mixer;
  int key = 0;
  std::vector<int> creep;
  for (int k = 0; k < 40; ++k) creep.push_back(k * 6 / 10);  // 0.6 ms later per chunk
  PushRamps(mixer, &key, 120, kT0, creep);
  EXPECT_EQ(mixer.resyncs(&key), 0);
  EXPECT_EQ(mixer.read(kT0 + 600 * kMs)[0], 60 * kEchoReferenceFrames);
}

TEST(EchoReferenceMixerTest, ForgetsASourceThatStoppedAndRestartsOneThatCameBack) {
  EchoReferenceMixer mixer;
  int key = 0;
  PushRamps(mixer, &key, 2, kT0);
  int64_t from = 0, to = 0;
  ASSERT_TRUE(mixer.coverage(&key, &from, &to));
  EXPECT_EQ(from, kT0);
  EXPECT_EQ(to, kT0 + 20 * kMs);
  // Its audio ended 20 ms after kT0: a read 150 ms later forgets it.
  EXPECT_EQ(mixer.read(kT0 + 170 * kMs)[0], 0);
  EXPECT_FALSE(mixer.coverage(&key, nullptr, nullptr));
  // Back after a pause: a new timeline from its first push.
  PushRamps(mixer, &key, 2, kT0);
  mixer.push(&key, Filled(9), kT0 + 500 * kMs);
  ASSERT_TRUE(mixer.coverage(&key, &from, &to));
  EXPECT_EQ(from, kT0 + 500 * kMs);
  EXPECT_EQ(mixer.read(kT0 + 500 * kMs)[0], 9);
  EXPECT_EQ(mixer.read(kT0 + 490 * kMs)[2 * 479], 0);
}

TEST(EchoReferenceMixerTest, KeepsASecondOfHistory) {
  EchoReferenceMixer mixer;
  int key = 0;
  for (int k = 0; k < 150; ++k) mixer.push(&key, Filled(static_cast<int16_t>(k)), kT0 + k * 10 * kMs);
  EXPECT_EQ(mixer.read(kT0 + 500 * kMs)[0], 50);
  EXPECT_EQ(mixer.read(kT0 + 490 * kMs)[0], 0);  // overwritten by then
}

struct PlayedBlock {
  int rate;
  int frames;
  int channels;
  bool accepted;
};

TEST(EchoReferenceFeederTest, AcceptsOnlyWhole10MsBlocksOfSaneFormats) {
  const PlayedBlock cases[] = {
      {48000, 480, 2, true},  {48000, 480, 1, true},  {44100, 441, 2, true},
      {44100, 440, 2, false}, {16000, 160, 1, true},  {48000, 480, 3, false},
      {4000, 40, 1, false},   {200000, 2000, 2, false}, {44110, 441, 2, false},
  };
  for (const PlayedBlock& c : cases) {
    std::vector<int16_t> samples(static_cast<size_t>(c.frames) * c.channels, 1000);
    int key = 0;
    EchoReferenceFeeder feeder(&key);
    EXPECT_EQ(feeder.pushPlayed(samples.data(), c.frames, c.channels, c.rate, kT0), c.accepted)
        << c.rate << " Hz, " << c.frames << " frames, " << c.channels << " ch";
    feeder.release();
  }
}

TEST(EchoReferenceFeederTest, MonoPlayoutGivesEqualChannelsAndResamplesTo480Frames) {
  auto mixer = EchoReferenceBus::instance().subscribe();
  int key = 0;
  EchoReferenceFeeder feeder(&key);
  std::vector<int16_t> ramp(441);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 50);
  // A few blocks let the resampler's filter fill.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(feeder.pushPlayed(ramp.data(), 441, 1, 44100, kT0 + i * 10 * kMs));
  }
  const EchoReferenceChunk chunk = mixer->read(kT0 + 20 * kMs);
  bool nonZero = false;
  for (int i = 0; i < 480; ++i) {
    EXPECT_EQ(chunk[2 * i], chunk[2 * i + 1]) << "frame " << i;
    nonZero = nonZero || chunk[2 * i] != 0;
  }
  EXPECT_TRUE(nonZero);
  feeder.release();
  EXPECT_FALSE(mixer->coverage(&key, nullptr, nullptr));
}

// A device asks for odd amounts of audio; each 10 ms block goes out with
// the time its first frame is heard.
TEST(EchoReferenceFeederTest, DeviceBuffersOfAnySizeArePlacedWhereTheyAreHeard) {
  auto mixer = EchoReferenceBus::instance().subscribe();
  int key = 0;
  EchoReferenceFeeder feeder(&key);
  int64_t frame = 0;
  for (size_t frames : {300u, 700u, 130u, 1000u, 790u}) {
    std::vector<int16_t> stereo(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      stereo[2 * i] = stereo[2 * i + 1] = static_cast<int16_t>(frame + static_cast<int64_t>(i));
    }
    feeder.pushDeviceAudio(stereo.data(), frames, 2, 48000, kT0 + frame * 1'000'000'000 / 48000);
    frame += static_cast<int64_t>(frames);
  }
  // 2920 frames: six whole blocks went out, the seventh waits.
  int64_t from = 0, to = 0;
  ASSERT_TRUE(mixer->coverage(&key, &from, &to));
  EXPECT_EQ(from, kT0);
  EXPECT_EQ(to, kT0 + 60 * kMs);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(mixer->read(kT0 + k * 10 * kMs)[0], k * 480) << k;
  feeder.release();
}

}  // namespace
}  // namespace orvan::streaming
