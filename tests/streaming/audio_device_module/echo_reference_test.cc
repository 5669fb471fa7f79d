// The echo reference: what playout modules play reaches every subscriber's
// mixer as 48 kHz stereo, queued briefly per source and mixed on read.
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_device_module/echo_reference_mixer.h"

namespace orvan::streaming {
namespace {

using Clock = EchoReferenceMixer::Clock;
using std::chrono::milliseconds;

EchoReferenceChunk Filled(int16_t value) {
  EchoReferenceChunk chunk;
  chunk.fill(value);
  return chunk;
}

TEST(EchoReferenceMixerTest, KeepsThreeChunksPerSourceAndLosesTheOldest) {
  EchoReferenceMixer mixer;
  int key = 0;
  const Clock::time_point now = Clock::now();
  for (int16_t i = 1; i <= 4; ++i) mixer.push(&key, Filled(i), now);
  EXPECT_EQ(mixer.queuedChunks(&key), 3u);
  EXPECT_EQ(mixer.read(now)[0], 2);  // the first pushed is gone
  EXPECT_EQ(mixer.read(now)[0], 3);
}

TEST(EchoReferenceMixerTest, SumsSourcesWithClampingNotWrapping) {
  EchoReferenceMixer mixer;
  int a = 0, b = 0;
  const Clock::time_point now = Clock::now();
  mixer.push(&a, Filled(30000), now);
  mixer.push(&b, Filled(30000), now);
  EXPECT_EQ(mixer.read(now)[7], 32767);
  mixer.push(&a, Filled(-30000), now);
  mixer.push(&b, Filled(-30000), now);
  EXPECT_EQ(mixer.read(now)[7], -32768);
}

TEST(EchoReferenceMixerTest, ForgetsASourceSilentForMoreThan100Ms) {
  EchoReferenceMixer mixer;
  int key = 0;
  const Clock::time_point pushed = Clock::now();
  mixer.push(&key, Filled(1000), pushed);
  EXPECT_EQ(mixer.read(pushed + milliseconds(150))[0], 0);
  EXPECT_EQ(mixer.queuedChunks(&key), 0u);
  // A stale queue is dropped on the next push, too.
  mixer.push(&key, Filled(5), pushed);
  mixer.push(&key, Filled(6), pushed + milliseconds(101));
  EXPECT_EQ(mixer.queuedChunks(&key), 1u);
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
    EXPECT_EQ(feeder.pushPlayed(samples.data(), c.frames, c.channels, c.rate), c.accepted)
        << c.rate << " Hz, " << c.frames << " frames, " << c.channels << " ch";
  }
}

TEST(EchoReferenceFeederTest, MonoPlayoutGivesEqualChannelsAndResamplesTo480Frames) {
  auto mixer = EchoReferenceBus::instance().subscribe();
  int key = 0;
  EchoReferenceFeeder feeder(&key);
  std::vector<int16_t> ramp(441);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 50);
  // A few blocks let the resampler's filter fill.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(feeder.pushPlayed(ramp.data(), 441, 1, 44100));
  const EchoReferenceChunk chunk = mixer->read(Clock::now());
  bool nonZero = false;
  for (int i = 0; i < 480; ++i) {
    EXPECT_EQ(chunk[2 * i], chunk[2 * i + 1]) << "frame " << i;
    nonZero = nonZero || chunk[2 * i] != 0;
  }
  EXPECT_TRUE(nonZero);
  feeder.release();
  EXPECT_EQ(mixer->queuedChunks(&key), 0u);
}

}  // namespace
}  // namespace orvan::streaming
