// The echo canceller's render side and block loop: the render queues'
// drop-oldest rule, drain and delay lines, the event report's cool-down,
// the far-end buffer's rings, moves and pairing, and the capture loop's
// moves, capture reference and linear-only output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dorevi/echo_canceller.h"
#include "dorevi/far_end_buffer.h"
#include "dorevi/port.h"
#include "dorevi/render_queues.h"

namespace orvan::dorevi {
namespace {

std::vector<std::string> g_log;
void CollectFarEndLog(const char* line) { g_log.push_back(line); }

// Collects the library's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    g_log.clear();
    aec_port_set_log_sink(&CollectFarEndLog);
  }
  ~LogCapture() { aec_port_set_log_sink(nullptr); }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : g_log) n += line.find(text) != std::string::npos;
    return n;
  }
};

std::unique_ptr<aec_far_buffer> MakeFar(int n = 64) {
  std::unique_ptr<aec_far_buffer> far;
  EXPECT_EQ(aec_far_create(n, 0, &far), 0);
  return far;
}

void FeedBlocks(aec_far_buffer* far, int count, float first_value) {
  std::vector<float> block(static_cast<size_t>(far->n));
  float state = 0;
  for (int b = 0; b < count; ++b) {
    for (int i = 0; i < far->n; ++i) block[static_cast<size_t>(i)] = first_value + static_cast<float>(b) + 0.001f * i;
    ASSERT_EQ(aec_feed_far_block(far, block.data(), far->n, 0.98f, &state), 0);
  }
}

TEST(UplinkRenderQueueTest, OverflowKeepsTheNewestAudio) {
  LogCapture log;
  aec_apm_state apm;
  ASSERT_EQ(aec_apm_create(&apm), 0);
  auto far = MakeFar();
  std::vector<float> big(96001);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  ASSERT_EQ(aec_apm_push(&apm, far.get(), 0, big.data(), static_cast<int64_t>(big.size())), 0);
  EXPECT_EQ(apm.fill[0], 96000);
  EXPECT_EQ(apm.queues[0][0], 1.0f);
  EXPECT_EQ(apm.queues[0][95999], 96000.0f);
  EXPECT_EQ(log.count("[Audio capture thread may be underrun]"), 1);

  // 10 into 95995: the 5 oldest go.
  aec_apm_clear_queues(&apm);
  ASSERT_EQ(aec_apm_push(&apm, far.get(), 1, big.data(), 95995), 0);
  ASSERT_EQ(aec_apm_push(&apm, far.get(), 1, big.data(), 10), 0);
  EXPECT_EQ(apm.fill[1], 96000);
  EXPECT_EQ(apm.queues[1][0], 5.0f);
  EXPECT_EQ(apm.queues[1][95989], 95994.0f);
  EXPECT_EQ(apm.queues[1][95990], 0.0f);
  EXPECT_EQ(log.count("[Audio capture thread may be underrun]"), 2);

  // Queue 3 takes 16-bit audio; a queue above 5 is refused.
  const int16_t pcm[2] = {-7, 9};
  ASSERT_EQ(aec_apm_push(&apm, far.get(), 3, pcm, 2), 0);
  EXPECT_EQ(apm.queues[3][1], 9.0f);
  EXPECT_EQ(aec_apm_push(&apm, far.get(), 6, pcm, 2), 12000);
  EXPECT_EQ(aec_apm_push(&apm, far.get(), 0, nullptr, 2), 12002);
}

TEST(UplinkRenderQueueTest, DrainHandsOutWholeBlocksAndKeepsTheRest) {
  aec_apm_state apm;
  ASSERT_EQ(aec_apm_create(&apm), 0);
  std::vector<float> samples(200);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  ASSERT_EQ(aec_apm_push(&apm, nullptr, 0, samples.data(), 200), 0);
  ASSERT_EQ(aec_apm_push(&apm, nullptr, 3, std::vector<int16_t>(50).data(), 50), 0);
  std::vector<float> firsts;
  aec_apm_consumers consumers;
  consumers.main = [&](const float* block, int n) {
    EXPECT_EQ(n, 64);
    firsts.push_back(block[0]);
    return 0;
  };
  ASSERT_EQ(aec_apm_drain(&apm, 64, consumers), 0);
  EXPECT_EQ(firsts, (std::vector<float>{0, 64, 128}));
  EXPECT_EQ(apm.fill[0], 8);
  EXPECT_EQ(apm.queues[0][0], 192.0f);
  EXPECT_EQ(apm.fill[3], 0);  // emptied unread

  // A failing consumer leaves its queue as it was.
  ASSERT_EQ(aec_apm_push(&apm, nullptr, 0, samples.data(), 100), 0);
  consumers.main = [](const float*, int) { return 12001; };
  EXPECT_EQ(aec_apm_drain(&apm, 64, consumers), 12001);
  EXPECT_EQ(apm.fill[0], 108);
}

TEST(UplinkRenderQueueTest, DelayLinesDelayByTheConfiguredChunks) {
  aec_apm_state apm;
  ASSERT_EQ(aec_apm_create(&apm), 0);
  std::vector<float> x(1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  std::vector<float> y = x;
  ASSERT_EQ(aec_apm_delay_render(&apm, 2, y.data(), 1000, 2, 16000), 0);
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(y[i], 0.0f);
  for (size_t i = 320; i < 1000; ++i) ASSERT_EQ(y[i], x[i - 320]);
  std::vector<float> z = x;
  ASSERT_EQ(aec_apm_delay_render(&apm, 0, z.data(), 1000, 0, 16000), 0);
  EXPECT_EQ(z, x);
  EXPECT_EQ(aec_apm_delay_render(&apm, 4, z.data(), 10, 2, 16000), 12000);
  EXPECT_EQ(aec_apm_delay_render(&apm, 0, z.data(), 10, 600, 16000), 0);
  EXPECT_EQ(aec_apm_delay_render(&apm, 0, z.data(), 10, 601, 16000), 12000);  // 9616000 > 9600099
  EXPECT_EQ(aec_apm_delay_render(&apm, 0, z.data(), 10, 201, 48000), 12000);
}

TEST(UplinkRenderQueueTest, EventsRiseOncePerCoolDown) {
  aec_apm_state apm;
  int32_t sources[5] = {0, 1, 0, 1, 0};
  aec_apm_report(&apm, sources);
  EXPECT_EQ(apm.events[1], 1);
  EXPECT_EQ(apm.events[3], 0);  // event 4 never rises
  int raised = 0;
  for (int b = 0; b < 50; ++b) {
    const int32_t before = apm.cool_down[1];
    aec_apm_report(&apm, sources);
    raised += apm.cool_down[1] > before;
  }
  EXPECT_EQ(raised, 0);
  sources[1] = 0;
  aec_apm_report(&apm, sources);
  EXPECT_EQ(apm.events[1], 0);
  sources[1] = 1;
  aec_apm_report(&apm, sources);  // within 300 blocks of the first
  EXPECT_EQ(apm.events[1], 0);
  sources[1] = 0;
  for (int b = 0; b < 300; ++b) aec_apm_report(&apm, sources);
  sources[1] = 1;
  aec_apm_report(&apm, sources);
  EXPECT_EQ(apm.events[1], 1);
}

TEST(UplinkFarEndBufferTest, FullRingsDropTheOldestBlockOnce) {
  LogCapture log;
  auto far = MakeFar();
  FeedBlocks(far.get(), 513, 1000);
  EXPECT_EQ(far->rings[0].read, 1);
  EXPECT_EQ(far->rings[0].write, 513);
  EXPECT_EQ(log.count("MoveFarReadPtr by 1 block since far buffers are full"), 1);
  std::vector<float> block(64);
  aec_far_time_at(far.get(), 0, block.data());  // overwritten: silence
  EXPECT_EQ(block[0], 0.0f);
  aec_far_time_at(far.get(), 1, block.data());
  EXPECT_FLOAT_EQ(block[0], 1001.0f);
  aec_far_time_at(far.get(), -1, block.data());
  EXPECT_EQ(block[0], 0.0f);
}

TEST(UplinkFarEndBufferTest, MovesStayInTheValidWindowAndReReadBlocks) {
  auto far = MakeFar();
  FeedBlocks(far.get(), 4, 10);
  float re1[65], im1[65], re2[65], im2[65];
  ASSERT_EQ(aec_far_read_main(far.get(), re1, im1, 65), 0);
  ASSERT_EQ(aec_far_read_main(far.get(), re2, im2, 65), 0);
  EXPECT_EQ(aec_far_move(far.get(), 0, -600), 12000);
  EXPECT_EQ(far->rings[0].read, 2);
  EXPECT_EQ(aec_far_move(far.get(), 0, 3), 12000);  // past the write count
  ASSERT_EQ(aec_far_move(far.get(), 0, -2), 0);
  float again[65], again_im[65];
  ASSERT_EQ(aec_far_read_main(far.get(), again, again_im, 65), 0);
  EXPECT_EQ(std::memcmp(again, re1, sizeof re1), 0);
  ASSERT_EQ(aec_far_read_main(far.get(), again, again_im, 65), 0);
  EXPECT_EQ(std::memcmp(again, re2, sizeof re2), 0);
  ASSERT_EQ(aec_far_read_main(far.get(), again, again_im, 65), 0);
  ASSERT_EQ(aec_far_read_main(far.get(), again, again_im, 65), 0);
  EXPECT_EQ(aec_far_read_main(far.get(), again, again_im, 65), 12001);  // empty
  EXPECT_EQ(aec_far_read_main(far.get(), again, again_im, 66), 12000);
}

TEST(UplinkFarEndBufferTest, SpectrumIsOfThePreEmphasisedBlockPair) {
  auto far = MakeFar(64);
  std::vector<float> block(64, 0.0f);
  block[0] = 1000;
  float state = 0;
  ASSERT_EQ(aec_feed_far_block(far.get(), block.data(), 64, 0.0f, &state), 0);
  float re[65], im[65];
  ASSERT_EQ(aec_far_read_main(far.get(), re, im, 65), 0);
  // An impulse at sample 64 of the 128-point frame (previous block silent,
  // no pre-emphasis): X[k] = 1000 exp(-i pi k) = 1000 (-1)^k.
  for (int k = 0; k <= 64; ++k) {
    EXPECT_NEAR(re[k], 1000 * std::cos(M_PI * k), 0.05) << k;
    EXPECT_NEAR(im[k], 0.0, 0.05) << k;
  }
  EXPECT_FLOAT_EQ(far->last_energy, 1000.0f * 1000.0f);
}

TEST(UplinkFarEndBufferTest, PairingDropsAnOverfullQueue) {
  auto far = MakeFar();
  std::vector<float> capture(64, 1.0f), blocks(8 * aec_far_buffer::kMaxBlock);
  int64_t indices[8];
  FeedBlocks(far.get(), 3, 0);
  ASSERT_EQ(aec_far_pair(far.get(), capture.data(), 64, indices, blocks.data(), 8), 1);
  EXPECT_EQ(indices[0], 0);
  // Far blocks arrive without capture: 101 indices wait, then all go.
  FeedBlocks(far.get(), 102, 0);
  ASSERT_EQ(aec_far_pair(far.get(), capture.data(), 64, indices, blocks.data(), 8), 1);
  EXPECT_EQ(indices[0], 1);
  EXPECT_GT(far->pair_count, 100);
  EXPECT_EQ(aec_far_pair(far.get(), capture.data(), 64, indices, blocks.data(), 8), 0);
  EXPECT_EQ(far->pair_count, 0);
}

aec_uplink_config CancellerConfig() {
  aec_uplink_config c{};
  c.sample_rate_hz = 16000;
  c.processing_rate_hz = 16000;
  c.render_channels = c.capture_channels = 1;
  c.filter_length = 128;
  c.nlp_level = 1;
  c.fixed_delay_ms = -1;
  c.delay_search_length = 256;
  c.aec_enabled = 1;
  return c;
}

TEST(UplinkBlockLoopTest, CaptureWithoutRenderMovesBackAndStillOutputs) {
  LogCapture log;
  EchoCanceller aec(CancellerConfig(), 16000);
  ASSERT_TRUE(aec.ok());
  std::vector<float> in(160, 1000.0f), out(160, -1.0f);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(aec.processCapture(in.data(), out.data()), 0);
  EXPECT_GE(log.count("MoveFarReadPtr by -3 block for only (0) blocks are available in far_buf"), 1);
  EXPECT_NE(out[159], -1.0f);
}

TEST(UplinkBlockLoopTest, CaptureReferenceStartsWithZerosAndFillsUp) {
  EchoCanceller aec(CancellerConfig(), 16000);
  EXPECT_EQ(aec.takeCaptureReference(std::vector<float>(8).data(), std::vector<float>(8).data(), 8), 12001);
  ASSERT_EQ(aec.enableCaptureReference(), 0);
  std::vector<float> output(1024, 5.0f), capture(1024, 5.0f);
  EXPECT_EQ(aec.takeCaptureReference(output.data(), capture.data(), 33), 12000);
  ASSERT_EQ(aec.takeCaptureReference(output.data(), capture.data(), 32), 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(output[static_cast<size_t>(i)] + capture[static_cast<size_t>(i)], 0.0f);
  // Never taken again: 1024 samples fill it and the next block fails.
  std::vector<float> in(160, 300.0f), out(160);
  int result = 0, calls = 0;
  while (result == 0 && calls < 20) {
    result = aec.processCapture(in.data(), out.data());
    ++calls;
  }
  EXPECT_EQ(result, 12001);
  EXPECT_EQ(calls, 7);  // 6 calls make 15 blocks (960); the 17th block overflows
}

TEST(UplinkBlockLoopTest, LinearOnlyOutputIsTheFilterOutput) {
  aec_uplink_config c = CancellerConfig();
  c.linear_output_only = 1;
  c.fixed_delay_ms = 20;
  EchoCanceller aec(c, 16000);
  std::mt19937 random(4);
  std::normal_distribution<float> gauss(0, 2000);
  std::vector<float> far(160), in(160), out(160);
  std::vector<float> history(16000, 0.0f);
  for (int chunk = 0; chunk < 300; ++chunk) {
    for (int i = 0; i < 160; ++i) {
      far[static_cast<size_t>(i)] = gauss(random);
      history.erase(history.begin());
      history.push_back(far[static_cast<size_t>(i)]);
      in[static_cast<size_t>(i)] = 0.5f * history[history.size() - 1 - 320];  // 20 ms echo
    }
    aec.feedRender(far.data());
    ASSERT_EQ(aec.processCapture(in.data(), out.data()), 0);
    for (int i = 0; i < 160; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], aec.linearChunk()[i]);
  }
  aec_echo_stats stats;
  aec.stats(&stats);
  EXPECT_EQ(stats.delay_ms, 16);  // the fixed delay less one block
  EXPECT_EQ(stats.delay_found, 1);
  EXPECT_EQ(stats.noncausal_event, 1);  // 16 ms is below 60: raised and still held
  EXPECT_GT(stats.erle_db, 20.0f);
}

// A fixed delay f is the canceller's delay less one block: reported as f - 4
// from the first chunk on, and the far read pointer is aligned to f - 4
// plus the offset (the alignment message's CurrDelay).
TEST(UplinkBlockLoopTest, FixedDelayIsReportedAndAlignedOneBlockShort) {
  struct Case {
    int fixed, offset, reported, aligned;
  } cases[] = {{100, 0, 96, 96}, {20, 10, 16, 26}, {4, 30, 0, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fixed " << c.fixed << " offset " << c.offset);
    LogCapture log;
    aec_uplink_config config = CancellerConfig();
    config.fixed_delay_ms = c.fixed;
    config.delay_offset_ms = c.offset;
    EchoCanceller aec(config, 16000);
    std::vector<float> far(160, 100.0f), in(160, 50.0f), out(160);
    aec.feedRender(far.data());
    ASSERT_EQ(aec.processCapture(in.data(), out.data()), 0);
    aec_echo_stats stats;
    aec.stats(&stats);
    EXPECT_EQ(stats.delay_ms, c.reported);
    EXPECT_EQ(stats.delay_found, 1);
    // The pointer moves back (2 + target) ms in whole blocks.
    const int moved = -((2 + c.aligned) * 16 / 64) * 4;
    const std::string line = "CurrDelay=" + std::to_string(c.aligned) + " MovedElements=" + std::to_string(moved);
    EXPECT_EQ(log.count(line), moved != 0 ? 1 : 0) << line;
  }
}

// Reconfiguration rebuilds what the changed fields belong to: the
// suppressor alone for a new scenario, the linear filter for a new length,
// the whole canceller for a new processing rate; a refused configuration
// changes nothing, and the canceller keeps working throughout.
TEST(UplinkBlockLoopTest, ReconfigurationRebuildsWhatChanged) {
  auto aec = std::make_unique<EchoCanceller>(CancellerConfig(), 16000);
  std::vector<float> far(160, 100.0f), in(160, 50.0f), out(160);
  auto run = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) {
      aec->feedRender(far.data());
      ASSERT_EQ(aec->processCapture(in.data(), out.data()), 0);
    }
  };
  run(5);
  EXPECT_EQ(aec_apm_apply_config(&aec, nullptr), 12002);
  struct Step {
    const char* name;
    void (*change)(aec_uplink_config&);
    int code, cores, filters, suppressors;
  } steps[] = {
      {"scenario", [](aec_uplink_config& c) { c.scenario = 3; }, 0, 0, 0, 1},
      {"filter length", [](aec_uplink_config& c) { c.filter_length = 64; }, 0, 0, 1, 2},
      {"render delay", [](aec_uplink_config& c) { c.render_delay = 2; }, 0, 0, 1, 2},
      {"bad window", [](aec_uplink_config& c) { c.nlp_window = 1; }, 12000, 0, 1, 2},
      {"processing rate", [](aec_uplink_config& c) {
         c.sample_rate_hz = 48000;
         c.processing_rate_hz = 48000;
       }, 0, 1, 0, 0},  // a new canceller: its parts are its first
  };
  aec_uplink_config config = CancellerConfig();
  for (const Step& step : steps) {
    aec_uplink_config next = config;
    step.change(next);
    EXPECT_EQ(aec_apm_apply_config(&aec, &next), step.code) << step.name;
    if (step.code == 0) config = next;
    EXPECT_EQ(aec->coreBuilds(), step.cores) << step.name;
    EXPECT_EQ(aec->filterBuilds(), step.filters) << step.name;
    EXPECT_EQ(aec->suppressorBuilds(), step.suppressors) << step.name;
    far.resize(static_cast<size_t>(config.processing_rate_hz / 100), 100.0f);
    in.resize(far.size(), 50.0f);
    out.resize(far.size());
    run(5);
  }
}

// Full-band capture at 48 kHz with 16 kHz processing: averaged down, and
// every output sample held for three frames in every channel; render is
// averaged down too (frames a multiple of three).
TEST(UplinkBlockLoopTest, FullBandFramesAreHeldThreeTimes) {
  aec_uplink_config c = CancellerConfig();
  c.sample_rate_hz = 48000;
  c.capture_channels = 2;
  c.render_channels = 2;
  c.stereo_render = 1;
  EchoCanceller aec(c, 16000);
  ASSERT_TRUE(aec.ok());
  std::mt19937 random(8);
  std::normal_distribution<float> gauss(0, 3000);
  std::vector<int16_t> render(960), in(960), out(960);
  EXPECT_EQ(aec.processFrames(in.data(), out.data(), 479), 12000);
  EXPECT_EQ(aec.feedRenderFrames(0, render.data(), 481), 12000);
  for (int call = 0; call < 20; ++call) {
    for (auto& v : render) v = static_cast<int16_t>(gauss(random));
    for (auto& v : in) v = static_cast<int16_t>(gauss(random));
    ASSERT_EQ(aec.feedRenderFrames(0, render.data(), 480), 0);
    ASSERT_EQ(aec.processFrames(in.data(), out.data(), 480), 0);
    for (int f = 0; f < 480; f += 3) {
      for (int k = 1; k < 6; ++k) ASSERT_EQ(out[static_cast<size_t>(2 * f + k)], out[static_cast<size_t>(2 * f)]) << f;
    }
  }
}

// A stereo far end whose channels reach the microphone by different paths:
// with stereo_render the filter takes the right channel as its second
// reference and cancels both echoes; without it, only the left one.
TEST(UplinkBlockLoopTest, StereoFarEndIsCancelledWithTheSecondReference) {
  constexpr int kSeconds = 10, kFrames = 160;
  std::mt19937 random(21);
  std::normal_distribution<float> gauss(0, 2500);
  const size_t total = static_cast<size_t>(kSeconds * 16000);
  std::vector<float> left(total), right(total);
  for (size_t i = 0; i < total; ++i) {
    left[i] = gauss(random);
    right[i] = gauss(random);
  }
  std::vector<int16_t> capture(total);
  for (size_t i = 0; i < total; ++i) {
    float echo = 0;
    if (i >= 40) echo += 0.5f * left[i - 40];
    if (i >= 90) echo -= 0.25f * left[i - 90];
    if (i >= 130) echo -= 0.45f * right[i - 130];
    if (i >= 260) echo += 0.2f * right[i - 260];
    capture[i] = static_cast<int16_t>(std::lround(echo));
  }
  double erle[2] = {};
  for (int stereo : {0, 1}) {
    aec_uplink_config c = CancellerConfig();
    c.render_channels = 2;
    c.stereo_render = stereo;
    c.linear_output_only = 1;
    EchoCanceller aec(c, 16000);
    ASSERT_TRUE(aec.ok());
    std::vector<int16_t> render(2 * kFrames), out(kFrames);
    double in_energy = 0, out_energy = 0;
    for (size_t at = 0; at + kFrames <= total; at += kFrames) {
      for (int i = 0; i < kFrames; ++i) {
        render[static_cast<size_t>(2 * i)] = static_cast<int16_t>(std::lround(left[at + static_cast<size_t>(i)]));
        render[static_cast<size_t>(2 * i + 1)] = static_cast<int16_t>(std::lround(right[at + static_cast<size_t>(i)]));
      }
      ASSERT_EQ(aec.feedRenderFrames(0, render.data(), kFrames), 0);
      ASSERT_EQ(aec.processFrames(&capture[at], out.data(), kFrames), 0);
      if (at < total - 2 * 16000) continue;  // the last two seconds
      for (int i = 0; i < kFrames; ++i) {
        in_energy += static_cast<double>(capture[at + static_cast<size_t>(i)]) * capture[at + static_cast<size_t>(i)];
        out_energy += static_cast<double>(out[static_cast<size_t>(i)]) * out[static_cast<size_t>(i)];
      }
    }
    erle[stereo] = 10 * std::log10(in_energy / (out_energy + 1));
  }
  std::printf("linear ERLE of a stereo far end: %.1f dB with one reference, %.1f dB with two\n", erle[0], erle[1]);
  EXPECT_LT(erle[0], 6.0) << "the right channel's echo is left in";
  EXPECT_GT(erle[1], 20.0) << "both echoes cancelled";
  EXPECT_GT(erle[1], erle[0] + 15.0);
}

}  // namespace
}  // namespace orvan::dorevi
