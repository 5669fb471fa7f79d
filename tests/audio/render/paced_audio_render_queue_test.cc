// The paced render queue without a device: the audible clock, conversion,
// volume and back-pressure, driven by calling fillDevice as a device would.
#include "streaming/audio_render/paced_audio_render_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecondNs = 1'000'000'000;

// The clock values the queue reports.
class ClockLog {
 public:
  std::function<void(double)> callback() {
    return [this](double t) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(t);
    };
  }
  std::vector<double> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::vector<double> values_;
};

struct ClockCase {
  const char* name;
  int inRate;
  int inChannels;
  double rate;
  int64_t ptsNs;
  double fixedBuffer;
  size_t pull;         // output frames asked for (48 kHz stereo)
  double expectClock;  // reported after the pull
};

TEST(PacedAudioRenderQueue, AudibleClockFollowsTimestampsRateAndFixedBuffer) {
  const ClockCase cases[] = {
      // 10 ms of 48 kHz played from 10 s, less 0.15 s of device buffering.
      {"fixed buffer", 48000, 2, 1.0, 10 * kSecondNs, 0.15, 480, 10.01 - 0.15},
      // Rate 2: two media seconds per device second.
      {"rate 2", 48000, 2, 2.0, 5 * kSecondNs, 0.0, 480, 5.02},
      // 44.1 kHz mono converted to 48 kHz stereo; the clock counts output frames.
      {"converted", 44100, 1, 1.0, 3 * kSecondNs, 0.0, 480, 3.01},
      // pts 0 does not anchor from the raw queue, but its segment sets the clock.
      {"pts zero", 48000, 2, 1.0, 0, 0.0, 480, 0.01},
      // Rate 2 with buffering: the buffer is scaled by the rate of what played.
      {"rate 2 buffered", 48000, 2, 2.0, 5 * kSecondNs, 0.1, 480, 5.02 - 0.2},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacedAudioRenderQueue queue;
    ClockLog clock;
    queue.setClockCallback(clock.callback());
    queue.configureOutput(48000, 2, c.fixedBuffer);
    queue.start();
    const auto pcm = test::Sine(440, 0.5, c.inRate, c.inRate / 10, c.inChannels);
    queue.queueRaw(pcm.data(), c.inRate / 10, c.inChannels, c.inRate, c.ptsNs, c.rate);
    std::vector<int16_t> out(c.pull * 2);
    EXPECT_EQ(queue.fillDevice(out.data(), c.pull, false), c.pull);
    const auto values = clock.values();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_NEAR(values[0], c.expectClock, 1e-9);
  }
}

TEST(PacedAudioRenderQueue, EmptyOrStoppedQueueWritesNothingAndReportsNoClock) {
  PacedAudioRenderQueue queue;
  ClockLog clock;
  queue.setClockCallback(clock.callback());
  std::vector<int16_t> out(960);
  queue.start();
  EXPECT_EQ(queue.fillDevice(out.data(), 480, false), 0u);  // not configured
  queue.configureOutput(48000, 2, 0.0);
  EXPECT_EQ(queue.fillDevice(out.data(), 480, false), 0u);  // empty
  const auto pcm = test::Sine(440, 0.5, 48000, 480, 2);
  queue.queueRaw(pcm.data(), 480, 2, 48000, kSecondNs, 1.0);
  queue.stop();
  EXPECT_EQ(queue.fillDevice(out.data(), 480, false), 0u);  // stopped
  EXPECT_TRUE(clock.values().empty());
  // A short queue writes what it has.
  queue.start();
  EXPECT_EQ(queue.fillDevice(out.data(), 960, false), 480u);
}

TEST(PacedAudioRenderQueue, TimestampJumpOverOneSecondReanchorsOnce) {
  test::LogCapture log;
  PacedAudioRenderQueue queue;
  ClockLog clock;
  queue.setClockCallback(clock.callback());
  queue.configureOutput(48000, 2, 0.0);
  queue.start();
  const auto pcm = test::Sine(440, 0.5, 48000, 480, 2);
  std::vector<int16_t> out(960);
  const int64_t pts[] = {10 * kSecondNs, 10 * kSecondNs + 900'000'000,
                         12 * kSecondNs};  // +0.9 s: quiet; +1.1 s: re-anchor
  for (int64_t p : pts) {
    queue.queueRaw(pcm.data(), 480, 2, 48000, p, 1.0);
    ASSERT_EQ(queue.fillDevice(out.data(), 480, false), 480u);
  }
  const auto values = clock.values();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_NEAR(values[1], 10.91, 1e-9);
  EXPECT_NEAR(values[2], 12.01, 1e-9);
  EXPECT_EQ(log.count("audible clock re-anchored"), 1);
}

TEST(PacedAudioRenderQueue, RateIsClampedAndVolumeScalesSamples) {
  PacedAudioRenderQueue queue;
  queue.setRate(10);
  EXPECT_EQ(queue.rate(), 4.0);
  queue.setRate(0.1);
  EXPECT_EQ(queue.rate(), 0.25);

  queue.setRate(1.0);
  queue.configureOutput(48000, 2, 0.0);
  queue.start();
  queue.setGain(0.5f);
  const std::vector<int16_t> pcm = {1000, -1000, 32767, -32768};
  queue.queueRaw(pcm.data(), 2, 2, 48000, kSecondNs, 0);
  std::vector<int16_t> out(4);
  ASSERT_EQ(queue.fillDevice(out.data(), 2, false), 2u);
  EXPECT_EQ(out, (std::vector<int16_t>{500, -500, 16383, -16384}));
  queue.queueRaw(pcm.data(), 2, 2, 48000, kSecondNs, 0);
  std::vector<float> floats(4);
  ASSERT_EQ(queue.fillDevice(floats.data(), 2, true), 2u);
  EXPECT_FLOAT_EQ(floats[0], 1000.0f / 32768.0f * 0.5f);
  EXPECT_FLOAT_EQ(floats[3], -0.5f);
}

// A producer faster than playback is held back while the device keeps up:
// nothing is lost, and no more than a quarter second of input is ever held.
TEST(PacedAudioRenderQueue, BackPressureHoldsAFastProducerWithoutLoss) {
  PacedAudioRenderQueue queue;
  queue.configureOutput(48000, 2, 0.0);
  queue.start();
  constexpr int kFrames = 480;
  constexpr int kChunks = 100;
  const uint64_t limit = 48000 * 2 / 4;
  const auto pcm = test::Sine(440, 0.5, 48000, kFrames, 2);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> maxHeld{0};
  std::thread producer([&] {
    for (int i = 0; i < kChunks; ++i) {
      queue.queueRaw(pcm.data(), kFrames, 2, 48000, (i + 1) * 10'000'000LL, 1.0);
      maxHeld = std::max<uint64_t>(maxHeld, queue.rawSamples());
    }
    done = true;
  });
  size_t delivered = 0;
  std::vector<int16_t> out(kFrames * 2);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((!done || delivered < kChunks * kFrames) && std::chrono::steady_clock::now() < deadline) {
    delivered += queue.fillDevice(out.data(), kFrames, false);
    std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_EQ(delivered, static_cast<size_t>(kChunks * kFrames));
  EXPECT_LE(maxHeld.load(), limit + kFrames * 2);
}

// Nobody pulls: each call waits 200 ms at most, then the oldest audio goes.
TEST(PacedAudioRenderQueue, BackPressureDropsTheOldestWhenNobodyPulls) {
  PacedAudioRenderQueue queue;
  ClockLog clock;
  queue.setClockCallback(clock.callback());
  queue.configureOutput(48000, 2, 0.0);
  queue.start();
  constexpr int kFrames = 4800;  // 100 ms: three fit under the quarter second
  const auto pcm = test::Sine(440, 0.5, 48000, kFrames, 2);
  for (int i = 0; i < 6; ++i) {
    queue.queueRaw(pcm.data(), kFrames, 2, 48000, (i + 1) * kSecondNs, 1.0);
  }
  EXPECT_EQ(queue.rawSamples(), 3u * kFrames * 2);
  std::vector<int16_t> out(960);
  ASSERT_EQ(queue.fillDevice(out.data(), 480, false), 480u);
  ASSERT_EQ(clock.values().size(), 1u);
  EXPECT_NEAR(clock.values()[0], 4.01, 1e-9);  // chunks 1-3 were dropped
}

// A flush ends what came before it: audio offered with a flush count read
// before a flush is dropped, whether the flush came before the call or while
// the call waited for room (a source swapped out, still writing).
TEST(PacedAudioRenderQueue, AudioOfferedBeforeAFlushIsDropped) {
  const struct {
    const char* name;
    bool full;          // the call waits for room
    bool flushBefore;   // flushed between reading the count and the call
    bool flushWaiting;  // flushed from another thread while the call runs
    bool kept;
  } cases[] = {
      {"count read after the last flush", false, false, false, true},
      {"count read after the last flush, waiting for room", true, false, false, true},
      {"flushed before the call", false, true, false, false},
      {"flushed while the call waits for room", true, false, true, false},
  };
  constexpr int kFrames = 4800;  // 100 ms: three fill the quarter second
  const auto pcm = test::Sine(440, 0.5, 48000, kFrames, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedAudioRenderQueue queue;
    queue.configureOutput(48000, 2, 0.0);
    queue.start();
    if (c.full)
      for (int i = 0; i < 3; ++i) queue.queueRaw(pcm.data(), kFrames, 2, 48000, (i + 1) * kSecondNs, 1.0);
    const uint64_t held = queue.rawSamples();
    const uint64_t seen = queue.flushes();
    if (c.flushBefore) queue.flushForSeek();
    std::thread producer([&] { queue.queueRaw(pcm.data(), kFrames, 2, 48000, 9 * kSecondNs, 1.0, seen); });
    if (c.flushWaiting) {
      std::this_thread::sleep_for(50ms);
      queue.flushForSeek();
    }
    producer.join();
    // Kept: in a full queue it took the place of the oldest chunk.
    const uint64_t expected = !c.kept ? 0 : c.full ? held : kFrames * 2;
    EXPECT_EQ(queue.rawSamples(), expected);
  }
}

TEST(PacedAudioRenderQueue, StoppedQueueNeitherWaitsNorDrops) {
  PacedAudioRenderQueue queue;
  queue.configureOutput(48000, 2, 0.0);
  const auto pcm = test::Sine(440, 0.5, 48000, 4800, 2);
  for (int i = 0; i < 10; ++i) queue.queueRaw(pcm.data(), 4800, 2, 48000, kSecondNs, 1.0);
  EXPECT_EQ(queue.rawSamples(), 10u * 4800 * 2);
  queue.clear();
  EXPECT_EQ(queue.rawSamples(), 0u);
}

}  // namespace
}  // namespace orvan::internal
