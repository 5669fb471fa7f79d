// The platform compression sessions (libx264, libx265 over libavcodec):
// colour of RGB input, signalled range, odd sizes, key frames, and what a
// frame-rate change costs. Decoded back with FFmpeg.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/codec_threads.h"
#include "platform/compression_session.h"
#include "platform/pixel_buffer.h"

namespace orvan::internal {
namespace {

constexpr int32_t kClockRate = 90000;
constexpr int32_t kTicksPerFrame = 3000;

struct Decoded {
  int width = 0;
  int height = 0;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  std::vector<uint8_t> y, u, v;  // tightly packed planes
  int chromaWidth = 0;
};

// Encodes pictures with one session and keeps each sample as Annex B.
class SessionRun {
 public:
  SessionRun(uint32_t codec, int width, int height, uint32_t format) {
    SourceImageAttributes attributes;
    attributes.pixelFormat = format;
    status = CreatePlatformCompressionSession(
        width, height, codec, attributes,
        [this](int s, uint32_t, const EncodedSample* sample) {
          if (s != kSessionSuccess || sample == nullptr) return;
          std::vector<uint8_t> unit;
          const auto startCode = [&unit] { unit.insert(unit.end(), {0, 0, 0, 1}); };
          if (!sample->dependsOnOthers && sample->format) {
            for (const auto& set : sample->format->parameterSets) {
              startCode();
              unit.insert(unit.end(), set.begin(), set.end());
            }
          }
          for (size_t i = 0; i + 4 <= sample->data.size();) {
            const size_t size = (size_t{sample->data[i]} << 24) | (size_t{sample->data[i + 1]} << 16) |
                                (size_t{sample->data[i + 2]} << 8) | sample->data[i + 3];
            startCode();
            unit.insert(unit.end(), sample->data.begin() + i + 4, sample->data.begin() + i + 4 + size);
            i += 4 + size;
          }
          units.push_back(std::move(unit));
          keyFrames.push_back(!sample->dependsOnOthers);
        },
        session);
  }

  int encode(PixelBuffer& image) {
    const int s = session->encodeFrame(&image, MediaTime{frames * kTicksPerFrame, kClockRate}, MediaTime{}, false);
    ++frames;
    return s;
  }

  int status = -1;
  std::unique_ptr<ICompressionSession> session;
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keyFrames;
  int64_t frames = 0;
};

std::vector<Decoded> DecodeAll(bool hevc, const std::vector<std::vector<uint8_t>>& units) {
  std::vector<Decoded> out;
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  if (avcodec_open2(context, codec, nullptr) < 0) return out;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      Decoded d;
      d.width = frame->width;
      d.height = frame->height;
      d.range = frame->color_range;
      d.matrix = frame->colorspace;
      d.chromaWidth = (frame->width + 1) / 2;
      const int chromaHeight = (frame->height + 1) / 2;
      for (int row = 0; row < frame->height; ++row)
        d.y.insert(d.y.end(), frame->data[0] + row * frame->linesize[0],
                   frame->data[0] + row * frame->linesize[0] + frame->width);
      for (int row = 0; row < chromaHeight; ++row) {
        d.u.insert(d.u.end(), frame->data[1] + row * frame->linesize[1],
                   frame->data[1] + row * frame->linesize[1] + d.chromaWidth);
        d.v.insert(d.v.end(), frame->data[2] + row * frame->linesize[2],
                   frame->data[2] + row * frame->linesize[2] + d.chromaWidth);
      }
      out.push_back(std::move(d));
      av_frame_unref(frame);
    }
  };
  for (const auto& unit : units) {
    std::vector<uint8_t> padded(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), unit.data(), unit.size());
    packet->data = padded.data();
    packet->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(context, packet) == 0) drain();
  }
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return out;
}

PixelBufferRef MakeBuffer(int width, int height, uint32_t format) {
  PixelBufferRef buffer;
  EXPECT_EQ(PixelBuffer::Create(width, height, format, buffer), kPixelBufferSuccess);
  return buffer;
}

struct CodecCase {
  const char* name;
  uint32_t codec;
  bool hevc;
};

class CompressionSessionFormatTest : public ::testing::TestWithParam<CodecCase> {};

// Four vertical bars of pure colour, checked in the middle of each bar against
// BT.709 video-range values (the matrix the stream is tagged with).
TEST_P(CompressionSessionFormatTest, BgraColoursComeBackInTheTaggedBt709Matrix) {
  constexpr int kWidth = 128;
  constexpr int kHeight = 64;
  constexpr int kBar = kWidth / 4;
  struct Bar {
    uint8_t b, g, r;
    int y, u, v;
  };
  // Y = 16 + 219 * (0.2126 R + 0.7152 G + 0.0722 B); Cb, Cr scaled by 224.
  const Bar bars[] = {{0, 255, 0, 173, 42, 26}, {0, 0, 255, 63, 102, 240}, {255, 0, 0, 32, 240, 118},
                      {255, 255, 255, 235, 128, 128}};
  const CodecCase c = GetParam();
  SessionRun run(c.codec, kWidth, kHeight, kPixelFormatBGRA);
  ASSERT_EQ(run.status, kSessionSuccess);
  PixelBufferRef image = MakeBuffer(kWidth, kHeight, kPixelFormatBGRA);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->LockBaseAddress(0), kPixelBufferSuccess);
  for (int row = 0; row < kHeight; ++row) {
    uint8_t* px = image->baseAddress() + row * image->bytesPerRow();
    for (int col = 0; col < kWidth; ++col, px += 4) {
      const Bar& bar = bars[col / kBar];
      px[0] = bar.b;
      px[1] = bar.g;
      px[2] = bar.r;
      px[3] = 255;
    }
  }
  image->UnlockBaseAddress(0);
  ASSERT_EQ(run.encode(*image), kSessionSuccess);
  ASSERT_EQ(run.session->completeFrames(), kSessionSuccess);

  const std::vector<Decoded> pictures = DecodeAll(c.hevc, run.units);
  ASSERT_EQ(pictures.size(), 1u);
  const Decoded& d = pictures[0];
  EXPECT_EQ(d.matrix, AVCOL_SPC_BT709);
  EXPECT_NE(d.range, AVCOL_RANGE_JPEG);
  constexpr int kTolerance = 6;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("bar " + std::to_string(i));
    const int x = i * kBar + kBar / 2;
    const int y = kHeight / 2;
    EXPECT_NEAR(d.y[y * d.width + x], bars[i].y, kTolerance);
    EXPECT_NEAR(d.u[(y / 2) * d.chromaWidth + x / 2], bars[i].u, kTolerance);
    EXPECT_NEAR(d.v[(y / 2) * d.chromaWidth + x / 2], bars[i].v, kTolerance);
  }
}

// A full-range source is signalled as such, so a player does not stretch it
// a second time; video-range frames that follow switch the signal back.
TEST_P(CompressionSessionFormatTest, SampleRangeOfTheInputIsSignalled) {
  constexpr int kSize = 64;
  const CodecCase c = GetParam();
  SessionRun run(c.codec, kSize, kSize, kPixelFormat420f);
  ASSERT_EQ(run.status, kSessionSuccess);
  PixelBufferRef full = MakeBuffer(kSize, kSize, kPixelFormat420f);
  PixelBufferRef video = MakeBuffer(kSize, kSize, kPixelFormat420v);
  ASSERT_TRUE(full);
  ASSERT_TRUE(video);
  ASSERT_EQ(run.encode(*full), kSessionSuccess);
  ASSERT_EQ(run.encode(*video), kSessionSuccess);
  ASSERT_EQ(run.session->completeFrames(), kSessionSuccess);
  const std::vector<Decoded> pictures = DecodeAll(c.hevc, run.units);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].range, AVCOL_RANGE_JPEG);
  EXPECT_NE(pictures[1].range, AVCOL_RANGE_JPEG);
}

// 4:2:0 encoders refuse odd sizes: the session encodes the even part.
TEST_P(CompressionSessionFormatTest, OddSizesEncodeAndDecode) {
  const CodecCase c = GetParam();
  for (uint32_t format : {kPixelFormat420v, kPixelFormatBGRA}) {
    SCOPED_TRACE(PixelFormatName(format));
    SessionRun run(c.codec, 65, 49, format);
    ASSERT_EQ(run.status, kSessionSuccess);
    PixelBufferRef image = MakeBuffer(65, 49, format);
    ASSERT_TRUE(image);
    EXPECT_EQ(run.encode(*image), kSessionSuccess);
    EXPECT_EQ(run.encode(*image), kSessionSuccess);
    EXPECT_EQ(run.session->completeFrames(), kSessionSuccess);
      const std::vector<Decoded> pictures = DecodeAll(c.hevc, run.units);
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].width, 64);
    EXPECT_EQ(pictures[0].height, 48);
  }
}

// A new expected frame rate alone is no reason for a key frame.
TEST_P(CompressionSessionFormatTest, FrameRateChangeSendsNoKeyFrame) {
  constexpr int kSize = 64;
  const CodecCase c = GetParam();
  SessionRun run(c.codec, kSize, kSize, kPixelFormat420v);
  ASSERT_EQ(run.status, kSessionSuccess);
  ASSERT_EQ(run.session->setProperty(CompressionProperty::kAverageBitRate, int32_t{500000}), kSessionSuccess);
  PixelBufferRef image = MakeBuffer(kSize, kSize, kPixelFormat420v);
  ASSERT_TRUE(image);
  ASSERT_EQ(run.encode(*image), kSessionSuccess);
  ASSERT_EQ(run.session->setProperty(CompressionProperty::kExpectedFrameRate, 15.0), kSessionSuccess);
  ASSERT_EQ(run.encode(*image), kSessionSuccess);
  ASSERT_EQ(run.session->completeFrames(), kSessionSuccess);
  ASSERT_EQ(run.keyFrames.size(), 2u);
  EXPECT_TRUE(run.keyFrames[0]);
  EXPECT_FALSE(run.keyFrames[1]);
}

// Key frames come every kMaxKeyFrameInterval frames, or sooner by the
// duration limit at the expected rate, and whenever one is asked for.
TEST_P(CompressionSessionFormatTest, KeyFramesFollowTheIntervalAndRequests) {
  constexpr int kSize = 64;
  struct Case {
    const char* name;
    int32_t interval;
    double seconds;  // 0: no duration limit
    int forcedAt;    // -1: none
    std::vector<bool> keys;
  };
  const std::vector<Case> cases = {
      {"every 4 frames", 4, 0, -1, {true, false, false, false, true, false, false, false, true, false}},
      {"duration shortens it to 3", 100, 0.1, -1, {true, false, false, true, false, false, true, false, false, true}},
      {"a request restarts the count", 4, 0, 2, {true, false, true, false, false, false, true, false, false, false}},
  };
  const CodecCase c = GetParam();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SessionRun run(c.codec, kSize, kSize, kPixelFormat420v);
    ASSERT_EQ(run.status, kSessionSuccess);
    ASSERT_EQ(run.session->setProperty(CompressionProperty::kMaxKeyFrameInterval, k.interval), kSessionSuccess);
    if (k.seconds > 0) {
      ASSERT_EQ(run.session->setProperty(CompressionProperty::kMaxKeyFrameIntervalDuration, k.seconds),
                kSessionSuccess);
    }
    ASSERT_EQ(run.session->prepareToEncodeFrames(), kSessionSuccess);
    PixelBufferRef image = MakeBuffer(kSize, kSize, kPixelFormat420v);
    ASSERT_TRUE(image);
    for (int i = 0; i < static_cast<int>(k.keys.size()); ++i) {
      ASSERT_EQ(run.session->encodeFrame(image.get(), MediaTime{i * kTicksPerFrame, kClockRate}, MediaTime{},
                                         i == k.forcedAt),
                kSessionSuccess);
    }
    ASSERT_EQ(run.session->completeFrames(), kSessionSuccess);
    EXPECT_EQ(run.keyFrames, k.keys);
  }
}

// Every picture comes back as it was given, whether each frame brings a new
// buffer or the caller rewrites one buffer in place, and whether the session
// reads the buffer's planes or converts it: an encoder that skips blocks it
// believes unchanged must not believe a rewritten or converted picture to be
// the one before.
TEST_P(CompressionSessionFormatTest, EveryPictureComesBackWhetherItsBufferIsNewOrRewritten) {
  constexpr int kSize = 64;
  constexpr int kBlock = 16;
  constexpr int kBlocksPerRow = kSize / kBlock;
  constexpr int kTolerance = 8;
  // Grey levels of the 4x4 blocks, frame by frame: a block turns white, then
  // back while another turns black, then the second frame again, twice.
  const std::vector<std::vector<std::pair<int, int>>> changes = {
      {}, {{5, 255}}, {{10, 0}}, {{5, 255}}, {{5, 255}}};
  struct Case {
    const char* name;
    uint32_t format;
    bool rewritten;
  };
  const std::vector<Case> cases = {{"new NV12 buffers", kPixelFormat420v, false},
                                   {"one NV12 buffer rewritten", kPixelFormat420v, true},
                                   {"new BGRA buffers", kPixelFormatBGRA, false},
                                   {"one BGRA buffer rewritten", kPixelFormatBGRA, true}};
  const CodecCase c = GetParam();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SessionRun run(c.codec, kSize, kSize, k.format);
    ASSERT_EQ(run.status, kSessionSuccess);
    ASSERT_EQ(run.session->setProperty(CompressionProperty::kAverageBitRate, int32_t{2000000}), kSessionSuccess);
    std::vector<std::vector<int>> levels;
    PixelBufferRef image;
    for (const auto& frameChanges : changes) {
      std::vector<int> level(kBlocksPerRow * kBlocksPerRow, 128);
      for (const auto& [block, value] : frameChanges) level[block] = value;
      levels.push_back(level);
      if (!image || !k.rewritten) image = MakeBuffer(kSize, kSize, k.format);
      ASSERT_TRUE(image);
      ASSERT_EQ(image->LockBaseAddress(0), kPixelBufferSuccess);
      for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
          const int v = level[(y / kBlock) * kBlocksPerRow + x / kBlock];
          if (k.format == kPixelFormatBGRA) {
            uint8_t* px = image->baseAddress() + y * image->bytesPerRow() + 4 * x;
            px[0] = px[1] = px[2] = static_cast<uint8_t>(v);
            px[3] = 255;
          } else {
            image->baseAddressOfPlane(0)[y * image->bytesPerRowOfPlane(0) + x] =
                static_cast<uint8_t>(16 + 219 * v / 255);
          }
        }
      }
      if (k.format != kPixelFormatBGRA) {
        for (int y = 0; y < kSize / 2; ++y) {
          std::memset(image->baseAddressOfPlane(1) + y * image->bytesPerRowOfPlane(1), 128, kSize);
        }
      }
      image->UnlockBaseAddress(0);
      ASSERT_EQ(run.encode(*image), kSessionSuccess);
    }
    ASSERT_EQ(run.session->completeFrames(), kSessionSuccess);
    const std::vector<Decoded> pictures = DecodeAll(c.hevc, run.units);
    ASSERT_EQ(pictures.size(), levels.size());
    for (size_t f = 0; f < pictures.size(); ++f) {
      for (int b = 0; b < kBlocksPerRow * kBlocksPerRow; ++b) {
        SCOPED_TRACE("frame " + std::to_string(f) + " block " + std::to_string(b));
        const int x = (b % kBlocksPerRow) * kBlock + kBlock / 2;
        const int y = (b / kBlocksPerRow) * kBlock + kBlock / 2;
        EXPECT_NEAR(pictures[f].y[y * pictures[f].width + x], 16 + 219 * levels[f][b] / 255, kTolerance);
      }
    }
  }
}

// Picture slices of an Annex-B unit (H.264 NAL types 1 and 5).
int SliceCount(const std::vector<uint8_t>& unit) {
  int slices = 0;
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      const int type = unit[i + 3] & 0x1F;
      slices += type == 1 || type == 5;
      i += 2;
    }
  }
  return slices;
}

// libx264 runs one slice thread per slice: a picture has as many slices as
// the thread rule gives for its size and the cores the encoding thread may
// use (here three, by affinity), not a fixed number.
TEST(CompressionSessionThreadsTest, H264SlicesFollowTheThreadRule) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  int picked = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && picked < 3; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &narrowed);
      ++picked;
    }
  }
  struct Case {
    int width;
    int height;
  };
  const std::vector<Case> cases = {{320, 180}, {960, 540}, {1280, 720}, {1920, 1080}};
  std::thread encoding([&] {
    ASSERT_EQ(sched_setaffinity(0, sizeof(narrowed), &narrowed), 0);
    const int cores = UsableCpuCount();
    ASSERT_LE(cores, 3);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
      SessionRun run(kCodecTypeH264, c.width, c.height, kPixelFormat420v);
      ASSERT_EQ(run.status, kSessionSuccess);
      if (run.session->encoderName() != "libx264") GTEST_SKIP() << run.session->encoderName();
      PixelBufferRef image = MakeBuffer(c.width, c.height, kPixelFormat420v);
      ASSERT_TRUE(image);
      ASSERT_EQ(run.encode(*image), kSessionSuccess);
      ASSERT_EQ(run.session->completeFrames(), kSessionSuccess);
      ASSERT_EQ(run.units.size(), 1u);
      EXPECT_EQ(SliceCount(run.units[0]), SliceEncoderThreadCount(cores, c.width, c.height));
    }
  });
  encoding.join();
}

INSTANTIATE_TEST_SUITE_P(Codecs, CompressionSessionFormatTest,
                         ::testing::Values(CodecCase{"H264", kCodecTypeH264, false},
                                           CodecCase{"H265", kCodecTypeHEVC, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvan::internal
