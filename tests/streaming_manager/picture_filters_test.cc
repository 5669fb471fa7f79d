// The pushed picture's filters on synthetic frames: the turn and mirrors,
// the beauty filter (what each level does to noise, edges, tones and
// colour), and the still-picture source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "orvan/beauty_engine.h"
#include "orvan/streaming_manager.h"
#include "platform/i420_buffer_video_frame.h"
#include "streaming_manager/picture_transform.h"
#include "streaming_manager/skin_smoothing.h"
#include "streaming_manager/marker_picture.h"
#include "streaming_manager/still_picture_source.h"

namespace orvan::internal {
namespace {

// A width x height picture with luma `luma(x, y)` and flat chroma 100/160.
template <typename Luma>
rtc::scoped_refptr<webrtc::I420Buffer> Picture(int width, int height, Luma luma) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(luma(x, y));
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      buffer->MutableDataU()[y * buffer->StrideU() + x] = 100;
      buffer->MutableDataV()[y * buffer->StrideV() + x] = 160;
    }
  }
  return buffer;
}

int LumaAt(const IVideoFrame& frame, int x, int y) { return frame.dataY()[y * frame.strideY() + x]; }
int LumaAt(const webrtc::I420BufferInterface& b, int x, int y) { return b.DataY()[y * b.StrideY() + x]; }

double Variance(const webrtc::I420BufferInterface& b, int x0, int x1) {
  double sum = 0, squares = 0;
  int n = 0;
  for (int y = 0; y < b.height(); ++y) {
    for (int x = x0; x < x1; ++x) {
      const int v = LumaAt(b, x, y);
      sum += v;
      squares += v * v;
      ++n;
    }
  }
  const double mean = sum / n;
  return squares / n - mean * mean;
}

TEST(PictureTransformTest, TurnsThenMirrorsEachPixel) {
  // 4 x 2 picture, luma = its index: row 0 is 0 1 2 3, row 1 is 4 5 6 7.
  const auto source =
      CreateI420BufferVideoFrame(Picture(4, 2, [](int x, int y) { return y * 4 + x; }), 1234, 0);
  struct Case {
    PictureTransform transform;
    int width, height;
    std::vector<int> rows;  // luma, row by row
  };
  const Case cases[] = {
      {{90, false, false}, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3}},
      {{180, false, false}, 4, 2, {7, 6, 5, 4, 3, 2, 1, 0}},
      {{270, false, false}, 2, 4, {3, 7, 2, 6, 1, 5, 0, 4}},
      {{-90, false, false}, 2, 4, {3, 7, 2, 6, 1, 5, 0, 4}},
      {{0, true, false}, 4, 2, {3, 2, 1, 0, 7, 6, 5, 4}},
      {{0, false, true}, 4, 2, {4, 5, 6, 7, 0, 1, 2, 3}},
      {{0, true, true}, 4, 2, {7, 6, 5, 4, 3, 2, 1, 0}},
      // Mirrored in the turned picture: what viewers see left and right.
      {{90, true, false}, 2, 4, {0, 4, 1, 5, 2, 6, 3, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.transform.rotation << " h" << c.transform.mirrorHorizontal << " v"
                                      << c.transform.mirrorVertical);
    const std::shared_ptr<IVideoFrame> out = TransformPicture(source, c.transform);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->width(), c.width);
    ASSERT_EQ(out->height(), c.height);
    EXPECT_EQ(out->timestampNs(), 1234);
    std::vector<int> rows;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) rows.push_back(LumaAt(*out, x, y));
    }
    EXPECT_EQ(rows, c.rows);
  }
  EXPECT_EQ(TransformPicture(source, {}), source) << "the identity hands the frame on as it is";
  EXPECT_EQ(TransformPicture(source, {360, false, false}), source);
}

TEST(PictureTransformTest, DegreesAreNormalized) {
  const std::pair<int, int> cases[] = {{0, 0}, {90, 90}, {-90, 270}, {450, 90}, {360, 0}, {-360, 0}, {-450, 270}};
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizedDegrees(in), out) << in;
}

// Flat grey 100 with noise of +-12 on the left half; a step from 40 to 200
// at column 80 on the right half is the edge that must stay.
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kEdge = 120;

rtc::scoped_refptr<webrtc::I420Buffer> SkinAndEdge() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  return Picture(kWidth, kHeight, [&](int x, int) {
    if (x < kWidth / 2) return 100 + noise(random);
    return x < kEdge ? 40 : 200;
  });
}

TEST(SkinSmoothingTest, NoiseFadesWithTheLevelWhileEdgesStay) {
  const auto in = SkinAndEdge();
  const double noiseBefore = Variance(*in, 8, kWidth / 2 - 8);
  double previous = noiseBefore;
  for (float level : {0.25f, 0.5f, 1.0f}) {
    SCOPED_TRACE(level);
    const auto out = SmoothSkin(*in, level);
    const double noise = Variance(*out, 8, kWidth / 2 - 8);
    EXPECT_LT(noise, previous) << "a higher level smooths more";
    previous = noise;
    // The step stays a step: the pixels next to it keep nearly all their
    // difference (a plain blur of this radius would halve it).
    for (int y = 0; y < kHeight; y += 17) {
      const int across = LumaAt(*out, kEdge, y) - LumaAt(*out, kEdge - 1, y);
      EXPECT_GT(across, 150) << "row " << y;
    }
  }
  EXPECT_LT(previous, noiseBefore * 0.25) << "level 1 takes most of the noise";
}

TEST(SkinSmoothingTest, MidTonesLiftAndExtremesStay) {
  struct Case {
    int luma;
    float level;
    int low, high;  // expected output range
  };
  const Case cases[] = {
      {128, 0.0f, 128, 128}, {128, 0.5f, 132, 134}, {128, 1.0f, 137, 139},
      {0, 1.0f, 0, 0},       {255, 1.0f, 255, 255}, {40, 1.0f, 44, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "luma " << c.luma << " level " << c.level);
    const auto out = SmoothSkin(*Picture(32, 32, [&](int, int) { return c.luma; }), c.level);
    EXPECT_GE(LumaAt(*out, 16, 16), c.low);
    EXPECT_LE(LumaAt(*out, 16, 16), c.high);
  }
}

TEST(SkinSmoothingTest, ColourIsUntouchedAndLevelZeroChangesNothing) {
  const auto in = SkinAndEdge();
  const auto unchanged = SmoothSkin(*in, 0.0f);
  const auto smoothed = SmoothSkin(*in, std::numeric_limits<float>::quiet_NaN());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_EQ(LumaAt(*unchanged, x, y), LumaAt(*in, x, y));
      ASSERT_EQ(LumaAt(*smoothed, x, y), LumaAt(*in, x, y)) << "NaN counts as 0";
    }
  }
  const auto out = SmoothSkin(*in, 1.0f);
  for (int y = 0; y < kHeight / 2; ++y) {
    for (int x = 0; x < kWidth / 2; ++x) {
      ASSERT_EQ(out->DataU()[y * out->StrideU() + x], 100);
      ASSERT_EQ(out->DataV()[y * out->StrideV() + x], 160);
    }
  }
}

TEST(SkinSmoothingTest, RadiusFollowsPictureHeightAndLevel) {
  const struct {
    int height;
    float level;
    int radius;
  } cases[] = {{720, 0.0f, 3}, {720, 0.5f, 5}, {720, 1.0f, 7}, {360, 0.5f, 3}, {1080, 1.0f, 11},
               {16, 1.0f, 1},  {4320, 1.0f, 16}, {720, 7.0f, 7}};
  for (const auto& c : cases) EXPECT_EQ(SkinSmoothingRadius(c.height, c.level), c.radius) << c.height << " " << c.level;
}

TEST(BeautyEngineTest, SwitchAndLevelDecideWhetherFramesChange) {
  std::unique_ptr<IBeautyEngine> engine = createBeautyEngine();
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FLOAT_EQ(engine->level(), 0.5f);
  const auto frame = CreateI420BufferVideoFrame(SkinAndEdge(), 99, 0);
  EXPECT_EQ(engine->process(frame), frame) << "disabled";
  engine->setEnabled(true);
  const std::shared_ptr<IVideoFrame> out = engine->process(frame);
  ASSERT_TRUE(out);
  EXPECT_NE(out, frame);
  EXPECT_EQ(out->width(), kWidth);
  EXPECT_EQ(out->timestampNs(), 99);
  for (const auto& [asked, kept] : std::vector<std::pair<float, float>>{
           {1.7f, 1.0f}, {-0.3f, 0.0f}, {0.25f, 0.25f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
    engine->setLevel(asked);
    EXPECT_FLOAT_EQ(engine->level(), kept) << asked;
  }
  EXPECT_EQ(engine->process(frame), frame) << "level 0";
  EXPECT_EQ(engine->process(nullptr), nullptr);
}

TEST(StillPictureSourceTest, BitmapIsConvertedOnceAndRepeatedAtTheRate) {
  constexpr int w = 64, h = 32;
  std::vector<uint8_t> bgra = test::RedBlueBitmap(w, h, false);
  EXPECT_FALSE(StillPictureSource::FromBgra(nullptr, w, h));
  for (const auto& [bw, bh] : std::vector<std::pair<int, int>>{{0, 4}, {4, -1}, {kMaxStillPictureSide + 1, 4}}) {
    EXPECT_FALSE(StillPictureSource::FromBgra(bgra.data(), bw, bh)) << bw << "x" << bh;
  }
  std::unique_ptr<StillPictureSource> source = StillPictureSource::FromBgra(bgra.data(), w, h);
  ASSERT_TRUE(source);
  std::fill(bgra.begin(), bgra.end(), 0);  // copied at construction

  std::mutex mutex;
  std::vector<std::shared_ptr<IVideoFrame>> frames;
  constexpr int64_t kPeriodNs = 1000000000 / 20;
  const auto steadyNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int64_t startNs = steadyNs();
  source->start(20, [&](const std::shared_ptr<IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(frame);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  source->stop();
  const int64_t stoppedNs = steadyNs();
  std::lock_guard<std::mutex> lock(mutex);
  const size_t count = frames.size();
  EXPECT_GE(count, 12u) << "about 20 a second";
  // A loaded machine lets the sleep above last longer than asked: the bound
  // is the slots of the time the source really ran, and no frame comes
  // before its slot.
  EXPECT_LE(count, static_cast<size_t>((stoppedNs - startNs) / kPeriodNs + 1)) << (stoppedNs - startNs) / 1000000
                                                                                << " ms";
  for (size_t i = 0; i < count; ++i) {
    EXPECT_GE(frames[i]->timestampNs(), startNs + static_cast<int64_t>(i) * kPeriodNs) << "frame " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(frames.size(), count) << "nothing after stop";
  ASSERT_FALSE(frames.empty());
  const IVideoFrame& frame = *frames.back();
  ASSERT_EQ(frame.width(), w);
  ASSERT_EQ(frame.height(), h);
  EXPECT_GT(frames.back()->timestampNs(), frames.front()->timestampNs());
  // BT.601 studio range: red has luma 82 and V 240; blue luma 41 and U 240.
  EXPECT_NEAR(LumaAt(frame, 4, 4), 82, 3);
  EXPECT_NEAR(frame.dataV()[2 * frame.strideV() + 2], 240, 3);
  EXPECT_NEAR(LumaAt(frame, w - 4, 4), 41, 3);
  EXPECT_NEAR(frame.dataU()[2 * frame.strideU() + w / 2 - 2], 240, 3);
}

// A consumer that holds the source's thread past several slots gets the next
// slot's frame afterwards, not the missed ones at once.
TEST(StillPictureSourceTest, AStalledConsumerGetsTheNextSlotNotABurst) {
  std::vector<uint8_t> bgra = test::RedBlueBitmap(16, 16, false);
  std::unique_ptr<StillPictureSource> source = StillPictureSource::FromBgra(bgra.data(), 16, 16);
  ASSERT_TRUE(source);
  constexpr int64_t kPeriodNs = 1000000000 / 20;
  constexpr size_t kStalledFrame = 2;
  const auto steadyNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::mutex mutex;
  std::vector<int64_t> times;
  int64_t stallEndNs = 0;
  source->start(20, [&](const std::shared_ptr<IVideoFrame>& frame) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex);
      times.push_back(frame->timestampNs());
      index = times.size() - 1;
    }
    if (index != kStalledFrame) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(5 * kPeriodNs));
    std::lock_guard<std::mutex> lock(mutex);
    stallEndNs = steadyNs();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  source->stop();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_NE(stallEndNs, 0);
  ASSERT_GT(times.size(), kStalledFrame + 1);
  // Each later frame has a slot of its own after the stall's end, so two
  // slots' time holds at most two frames; catching up sent five at once.
  const auto inTwoSlots = std::count_if(times.begin(), times.end(), [&](int64_t t) {
    return t >= stallEndNs && t <= stallEndNs + 2 * kPeriodNs;
  });
  EXPECT_LE(inTwoSlots, 2) << "frames right after a " << 5 * kPeriodNs / 1000000 << " ms stall";
}

}  // namespace
}  // namespace orvan::internal

namespace orvan::internal {
namespace {

// An application's engine: counts what passes and what it was told.
class CountingBeautyEngine : public IBeautyEngine {
 public:
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool isEnabled() const override { return enabled_; }
  void setLevel(float level) override { level_ = level; }
  float level() const override { return level_; }
  std::shared_ptr<IVideoFrame> process(const std::shared_ptr<IVideoFrame>& frame) override {
    ++frames_;
    return frame;
  }
  int frames() const { return frames_.load(); }

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<float> level_{-1};
  std::atomic<int> frames_{0};
};

TEST(ManagerBeautyTest, AnApplicationEngineSeesEveryFrameUntilItIsReplaced) {
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  ASSERT_EQ(manager->useCustomVideoSource(), 0);
  const auto frame = CreateI420BufferVideoFrame(Picture(64, 36, [](int, int) { return 90; }), 1, 0);
  EXPECT_FALSE(manager->isBeautyEnabled());
  manager->setBeautyEnabled(true);
  manager->setBeautyLevel(2.0f);
  EXPECT_FLOAT_EQ(manager->getBeautyLevel(), 1.0f) << "clamped by the engine in use";

  CountingBeautyEngine engine;
  manager->setBeautyEngine(&engine);
  EXPECT_TRUE(engine.isEnabled()) << "the switch and level carry over to the new engine";
  EXPECT_FLOAT_EQ(engine.level(), 1.0f);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(manager->pushVideoFrame(frame));
  EXPECT_EQ(engine.frames(), 3);
  manager->setBeautyEnabled(false);
  EXPECT_FALSE(engine.isEnabled());
  manager->setBeautyLevel(0.3f);
  EXPECT_FLOAT_EQ(engine.level(), 0.3f);

  manager->setBeautyEngine(nullptr);  // back to the SDK's engine
  EXPECT_TRUE(manager->pushVideoFrame(frame));
  EXPECT_EQ(engine.frames(), 3);
  EXPECT_FALSE(manager->isBeautyEnabled());
  EXPECT_FLOAT_EQ(manager->getBeautyLevel(), 0.3f);
  manager->release();
}

}  // namespace
}  // namespace orvan::internal
