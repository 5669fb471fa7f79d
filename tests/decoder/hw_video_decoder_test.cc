// The platform decoder on real libx264/libx265 streams: both stream forms,
// parameter-set capture and session rebuilds, malfunction recovery, and
// malformed input.
#include "platform/hw_video_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <string>

#include "decoder/decoder_test_frames.h"
#include "decoder/decoder_test_streams.h"
#include "platform/decompression_session.h"
#include "platform/pixel_buffer.h"

extern "C" {
#include <libavutil/pixfmt.h>
}
#include "support/log_capture.h"

namespace orvan::test {
namespace {

using internal::kVideoCodecIdH264;
using internal::kVideoCodecIdHevc;
using internal::VTVideoDecoder;

// Luma PSNR every decoded picture must reach at the streams' bitrate.
constexpr double kMinPsnr = 30.0;
constexpr int64_t kPtsStep = 33'333'333;
constexpr char kCreated[] = "VTVideoDecoder: VTDecompressionSession created";
constexpr char kRebuilding[] = "VTVideoDecoder: parameter sets changed — rebuilding session";

class HwVideoDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h264_ = new EncodedStream(EncodeStream({.hevc = false, .frames = 10, .keyInterval = 4}));
    hevc_ = new EncodedStream(EncodeStream({.hevc = true, .frames = 10, .keyInterval = 4}));
    smallH264_ = new EncodedStream(
        EncodeStream({.hevc = false, .width = 256, .height = 144, .frames = 4, .keyInterval = 4, .firstPicture = 50}));
  }
  static void TearDownTestSuite() {
    delete h264_;
    delete hevc_;
    delete smallH264_;
  }
  void TearDown() override { internal::SetDecompressionFaultHook(nullptr); }

  static const EncodedStream& stream(bool hevc) { return hevc ? *hevc_ : *h264_; }
  static int codecOf(bool hevc) { return hevc ? kVideoCodecIdHevc : kVideoCodecIdH264; }

  // Every frame has the stream's size and shows the picture of its time.
  static void expectPictures(const std::vector<std::shared_ptr<IVideoFrame>>& frames, const EncodedStream& s,
                             int64_t firstPts = 0) {
    for (const auto& frame : frames) {
      ASSERT_TRUE(frame);
      // I420 from the software decoders, NV12 from a GPU.
      EXPECT_TRUE(frame->type() == VideoFrameType::I420 || frame->type() == VideoFrameType::NV12);
      EXPECT_EQ(frame->width(), s.width);
      EXPECT_EQ(frame->height(), s.height);
      const int64_t index = (frame->timestampNs() - firstPts) / kPtsStep;
      ASSERT_GE(index, 0);
      ASSERT_LT(index, static_cast<int64_t>(s.pictures.size()));
      EXPECT_GE(LumaPsnr(s.pictures[index], *frame), kMinPsnr) << "picture " << index;
    }
  }

  static EncodedStream* h264_;
  static EncodedStream* hevc_;
  static EncodedStream* smallH264_;
};

EncodedStream* HwVideoDecoderTest::h264_ = nullptr;
EncodedStream* HwVideoDecoderTest::hevc_ = nullptr;
EncodedStream* HwVideoDecoderTest::smallH264_ = nullptr;

TEST_F(HwVideoDecoderTest, DecodesAnnexBStreamsSynchronouslyAndAsynchronously) {
  for (bool hevc : {false, true}) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(hevc ? "HEVC" : "H264") + (async ? " async" : " sync"));
      const EncodedStream& s = stream(hevc);
      ASSERT_FALSE(s.accessUnits.empty());
      LogCapture log;
      FrameCollector collected;
      VTVideoDecoder decoder;
      decoder.setFrameCallback(collected.callback());
      ASSERT_TRUE(decoder.init(codecOf(hevc), s.width, s.height, nullptr, 0));
      EXPECT_TRUE(log.contains(std::string("VTVideoDecoder: no parameter sets in extradata; will build session from "
                                           "in-band sets (Annex-B, ") +
                               (hevc ? "HEVC" : "H264") + ")"));
      EXPECT_FALSE(log.contains(kCreated));
      decoder.setAsyncOutput(async);
      for (size_t i = 0; i < s.accessUnits.size(); ++i) {
        EXPECT_TRUE(decoder.decode(s.accessUnits[i].data(), static_cast<int>(s.accessUnits[i].size()), i * kPtsStep))
            << i;
        if (!async) {
          EXPECT_EQ(collected.count(), i + 1) << "sync output runs inside decode";
        }
      }
      decoder.drain();
      ASSERT_EQ(collected.count(), s.accessUnits.size());
      const auto frames = collected.frames();
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->timestampNs(), static_cast<int64_t>(i) * kPtsStep);
      }
      expectPictures(frames, s);
      for (std::thread::id thread : collected.threads()) {
        EXPECT_EQ(thread == std::this_thread::get_id(), !async);
      }
      EXPECT_EQ(log.count(kCreated), 1);
      EXPECT_TRUE(log.contains("annexB=YES"));
      EXPECT_TRUE(log.contains("output=IOSurface NV12)"));
    }
  }
}

TEST_F(HwVideoDecoderTest, DecodesConfigurationRecordStreams) {
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "hvcC" : "avcC");
    const EncodedStream& s = stream(hevc);
    const auto sets = ParameterSetsOf(s.accessUnits[0], hevc);
    const auto record = hevc ? internal::BuildHvcC(sets, 4) : internal::BuildAvcC(sets, 4);
    ASSERT_FALSE(record.empty());
    LogCapture log;
    FrameCollector collected;
    VTVideoDecoder decoder;
    decoder.setFrameCallback(collected.callback());
    ASSERT_TRUE(decoder.init(codecOf(hevc), s.width, s.height, record.data(), static_cast<int>(record.size())));
    EXPECT_TRUE(log.contains(std::string("codec=") + (hevc ? "HEVC" : "H264") + ", nalLengthSize=4, annexB=NO"));
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
      const auto sample = ToLengthPrefixed(s.accessUnits[i], hevc);
      EXPECT_TRUE(decoder.decode(sample.data(), static_cast<int>(sample.size()), i * kPtsStep)) << i;
    }
    decoder.drain();
    EXPECT_EQ(collected.count(), s.accessUnits.size());
    expectPictures(collected.frames(), s);
  }
}

TEST_F(HwVideoDecoderTest, AnnexBExtradataBuildsTheSessionAtInitAndRepeatedSetsNeverRebuild) {
  const EncodedStream& s = stream(false);
  std::vector<uint8_t> extradata;
  for (const auto& set : ParameterSetsOf(s.accessUnits[0], false)) {
    extradata.insert(extradata.end(), {0, 0, 0, 1});
    extradata.insert(extradata.end(), set.begin(), set.end());
  }
  LogCapture log;
  FrameCollector collected;
  VTVideoDecoder decoder;
  decoder.setFrameCallback(collected.callback());
  ASSERT_TRUE(decoder.init(kVideoCodecIdH264, 0, 0, extradata.data(), static_cast<int>(extradata.size())));
  EXPECT_EQ(log.count(kCreated), 1);
  // The stream repeats the same sets before each of its key frames.
  for (size_t i = 0; i < s.accessUnits.size(); ++i) {
    EXPECT_TRUE(decoder.decode(s.accessUnits[i].data(), static_cast<int>(s.accessUnits[i].size()), i * kPtsStep));
  }
  EXPECT_EQ(collected.count(), s.accessUnits.size());
  EXPECT_EQ(log.count(kCreated), 1);
  EXPECT_EQ(log.count(kRebuilding), 0);
}

TEST_F(HwVideoDecoderTest, NewParameterSetsRebuildTheSessionOnce) {
  LogCapture log;
  FrameCollector collected;
  VTVideoDecoder decoder;
  decoder.setFrameCallback(collected.callback());
  ASSERT_TRUE(decoder.init(kVideoCodecIdH264, 0, 0, nullptr, 0));
  const EncodedStream& first = *h264_;
  const EncodedStream& second = *smallH264_;
  int64_t pts = 0;
  for (const auto& unit : first.accessUnits) {
    EXPECT_TRUE(decoder.decode(unit.data(), static_cast<int>(unit.size()), pts++ * kPtsStep));
  }
  const int64_t secondStart = pts * kPtsStep;
  for (const auto& unit : second.accessUnits) {
    EXPECT_TRUE(decoder.decode(unit.data(), static_cast<int>(unit.size()), pts++ * kPtsStep));
  }
  EXPECT_EQ(log.count(kRebuilding), 1);
  EXPECT_EQ(log.count(kCreated), 2);
  const auto frames = collected.frames();
  ASSERT_EQ(frames.size(), first.accessUnits.size() + second.accessUnits.size());
  expectPictures({frames.begin(), frames.begin() + first.accessUnits.size()}, first);
  expectPictures({frames.begin() + first.accessUnits.size(), frames.end()}, second, secondStart);
}

TEST_F(HwVideoDecoderTest, UnitsWithoutPicturesAreRefused) {
  const EncodedStream& s = stream(false);
  LogCapture log;
  FrameCollector collected;
  VTVideoDecoder decoder;
  decoder.setFrameCallback(collected.callback());
  ASSERT_TRUE(decoder.init(kVideoCodecIdH264, 0, 0, nullptr, 0));
  // Pictures before the first complete parameter sets cost nothing.
  EXPECT_FALSE(decoder.decode(s.accessUnits[1].data(), static_cast<int>(s.accessUnits[1].size()), 0));
  EXPECT_EQ(log.count(kCreated), 0);
  // Sets alone build the session but decode nothing.
  std::vector<uint8_t> setsOnly;
  for (const auto& set : ParameterSetsOf(s.accessUnits[0], false)) {
    setsOnly.insert(setsOnly.end(), {0, 0, 1});
    setsOnly.insert(setsOnly.end(), set.begin(), set.end());
  }
  EXPECT_FALSE(decoder.decode(setsOnly.data(), static_cast<int>(setsOnly.size()), 0));
  EXPECT_EQ(log.count(kCreated), 1);
  EXPECT_TRUE(decoder.decode(s.accessUnits[0].data(), static_cast<int>(s.accessUnits[0].size()), 0));
  // Bytes without a start code hold no unit; the session stays.
  const uint8_t noStartCode[] = {0x65, 0x88, 0x84, 0x21, 0xA0};
  EXPECT_FALSE(decoder.decode(noStartCode, sizeof(noStartCode), kPtsStep));
  EXPECT_TRUE(decoder.decode(s.accessUnits[1].data(), static_cast<int>(s.accessUnits[1].size()), kPtsStep));
  EXPECT_FALSE(decoder.decode(nullptr, 0, 0));
  EXPECT_EQ(log.count(kCreated), 1);
  EXPECT_EQ(collected.count(), 2u);
}

TEST_F(HwVideoDecoderTest, AnnexBModeRecoversFromMalfunctionAtTheNextKeyFrame) {
  for (int fault : {internal::kVTVideoDecoderMalfunctionErr, internal::kVTInvalidSessionErr}) {
    for (bool hevc : {false, true}) {
      SCOPED_TRACE(std::to_string(fault) + (hevc ? " HEVC" : " H264"));
      const EncodedStream& s = stream(hevc);
      ASSERT_TRUE(s.keyFrames[4]);
      LogCapture log;
      FrameCollector collected;
      VTVideoDecoder decoder;
      decoder.setFrameCallback(collected.callback());
      ASSERT_TRUE(decoder.init(codecOf(hevc), 0, 0, nullptr, 0));
      auto decode = [&](size_t i) {
        return decoder.decode(s.accessUnits[i].data(), static_cast<int>(s.accessUnits[i].size()), i * kPtsStep);
      };
      EXPECT_TRUE(decode(0));
      EXPECT_TRUE(decode(1));
      internal::SetDecompressionFaultHook([fault](const internal::VideoFormatDescription&) { return fault; });
      EXPECT_FALSE(decode(2));
      internal::SetDecompressionFaultHook(nullptr);
      EXPECT_FALSE(decode(3)) << "the broken session and its sets are gone";
      EXPECT_TRUE(decode(4)) << "the key frame's sets build a new session";
      EXPECT_TRUE(decode(5));
      EXPECT_EQ(log.count(kCreated), 2);
      const auto frames = collected.frames();
      ASSERT_EQ(frames.size(), 4u);
      EXPECT_EQ(frames[2]->timestampNs(), 4 * kPtsStep);
      expectPictures(frames, s);
    }
  }
}

TEST_F(HwVideoDecoderTest, RecordModeKeepsItsSessionAfterMalfunction) {
  const EncodedStream& s = stream(false);
  const auto record = internal::BuildAvcC(ParameterSetsOf(s.accessUnits[0], false), 4);
  LogCapture log;
  FrameCollector collected;
  VTVideoDecoder decoder;
  decoder.setFrameCallback(collected.callback());
  ASSERT_TRUE(decoder.init(kVideoCodecIdH264, 0, 0, record.data(), static_cast<int>(record.size())));
  auto decode = [&](size_t i) {
    const auto sample = ToLengthPrefixed(s.accessUnits[i], false);
    return decoder.decode(sample.data(), static_cast<int>(sample.size()), i * kPtsStep);
  };
  EXPECT_TRUE(decode(0));
  internal::SetDecompressionFaultHook(
      [](const internal::VideoFormatDescription&) { return internal::kVTVideoDecoderMalfunctionErr; });
  EXPECT_FALSE(decode(1));
  internal::SetDecompressionFaultHook(nullptr);
  EXPECT_TRUE(decode(4));
  EXPECT_EQ(log.count(kCreated), 1);
  EXPECT_EQ(collected.count(), 2u);
}

TEST_F(HwVideoDecoderTest, MalformedRecordsFailInit) {
  struct Case {
    const char* name;
    int codec;
    std::vector<uint8_t> record;
    const char* log;
  };
  // An SPS whose id (16 leading zero bits) is out of range.
  std::vector<uint8_t> junkSets = {1, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0, 7, 0x67, 0x42, 0x00, 0x1F, 0x00, 0x00, 0x80,
                                   1, 0, 2, 0x68, 0xFF};
  const std::vector<Case> cases = {
      {"avcC of 7 bytes, no SPS", kVideoCodecIdH264, {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE0, 0},
       "VTVideoDecoder: avcC extradata had no SPS/PPS"},
      {"hvcC of 22 bytes", kVideoCodecIdHevc, std::vector<uint8_t>(22, 1), "VTVideoDecoder: hvcC too short"},
      {"hvcC without arrays", kVideoCodecIdHevc, [] { std::vector<uint8_t> r(23, 0); r[0] = 1; return r; }(),
       "VTVideoDecoder: hvcC had no VPS/SPS/PPS"},
      {"unreadable SPS", kVideoCodecIdH264, junkSets, "VTVideoDecoder: VTDecompressionSessionCreate failed: "},
  };
  for (const Case& c : cases) {
    LogCapture log;
    VTVideoDecoder decoder;
    EXPECT_FALSE(decoder.init(c.codec, 0, 0, c.record.data(), static_cast<int>(c.record.size()))) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    const uint8_t sample[] = {0, 0, 0, 2, 0x65, 0x88};
    EXPECT_FALSE(decoder.decode(sample, sizeof(sample), 0)) << c.name;
  }
}

TEST_F(HwVideoDecoderTest, ReleaseKeepsAnnexBSetsButEndsRecordMode) {
  const EncodedStream& s = stream(false);
  FrameCollector collected;
  VTVideoDecoder annexB;
  annexB.setFrameCallback(collected.callback());
  annexB.drain();  // no session yet: returns at once
  ASSERT_TRUE(annexB.init(kVideoCodecIdH264, 0, 0, nullptr, 0));
  EXPECT_TRUE(annexB.decode(s.accessUnits[0].data(), static_cast<int>(s.accessUnits[0].size()), 0));
  annexB.release();
  // A delta frame right after release: the session comes back from the stored sets.
  EXPECT_TRUE(annexB.decode(s.accessUnits[4].data(), static_cast<int>(s.accessUnits[4].size()), 4 * kPtsStep));

  const auto record = internal::BuildAvcC(ParameterSetsOf(s.accessUnits[0], false), 4);
  VTVideoDecoder recordMode;
  ASSERT_TRUE(recordMode.init(kVideoCodecIdH264, 0, 0, record.data(), static_cast<int>(record.size())));
  recordMode.release();
  const auto sample = ToLengthPrefixed(s.accessUnits[0], false);
  EXPECT_FALSE(recordMode.decode(sample.data(), static_cast<int>(sample.size()), 0));
}

// Pictures come out as planar 4:2:0 pixel buffers that carry the stream's
// range and colour description; 10-bit streams come out as 8-bit NV12.
TEST_F(HwVideoDecoderTest, PicturesCarryTheStreamsColourDescription) {
  using internal::ColorPrimaries;
  using internal::TransferFunction;
  using internal::YCbCrMatrix;
  struct Case {
    const char* name;
    StreamSpec spec;
    uint32_t format;
    internal::ColorAttachments attachments;
  };
  const std::vector<Case> cases = {
      {"unspecified", {.frames = 2}, internal::kPixelFormatY420, {}},
      {"BT.709 full range",
       {.frames = 2, .colorSpace = AVCOL_SPC_BT709, .colorPrimaries = AVCOL_PRI_BT709, .colorTransfer = AVCOL_TRC_BT709,
        .colorRange = AVCOL_RANGE_JPEG},
       internal::kPixelFormatF420,
       {YCbCrMatrix::kITU_R_709_2, ColorPrimaries::kITU_R_709_2, TransferFunction::kITU_R_709_2}},
      {"BT.601 video range",
       {.frames = 2, .colorSpace = AVCOL_SPC_SMPTE170M, .colorPrimaries = AVCOL_PRI_SMPTE170M,
        .colorTransfer = AVCOL_TRC_SMPTE170M, .colorRange = AVCOL_RANGE_MPEG},
       internal::kPixelFormatY420,
       {YCbCrMatrix::kITU_R_601_4, ColorPrimaries::kSMPTE_C, TransferFunction::kITU_R_709_2}},
      {"HEVC 10-bit BT.2020 PQ",
       {.hevc = true, .frames = 2, .tenBit = true, .colorSpace = AVCOL_SPC_BT2020_NCL,
        .colorPrimaries = AVCOL_PRI_BT2020, .colorTransfer = AVCOL_TRC_SMPTE2084, .colorRange = AVCOL_RANGE_MPEG},
       internal::kPixelFormat420v,
       {YCbCrMatrix::kITU_R_2020, ColorPrimaries::kITU_R_2020, TransferFunction::kSMPTE_ST_2084_PQ}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedStream s = EncodeStream(c.spec);
    ASSERT_EQ(s.accessUnits.size(), 2u);
    FrameCollector collected;
    VTVideoDecoder decoder;
    decoder.setFrameCallback(collected.callback());
    ASSERT_TRUE(decoder.init(codecOf(c.spec.hevc), 0, 0, nullptr, 0));
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
      EXPECT_TRUE(decoder.decode(s.accessUnits[i].data(), static_cast<int>(s.accessUnits[i].size()), i * kPtsStep));
    }
    ASSERT_EQ(collected.count(), 2u);
    const auto frame = collected.frames()[1];
    auto* buffer = static_cast<internal::PixelBuffer*>(frame->nativeBuffer());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(internal::PixelFormatName(buffer->pixelFormat()), internal::PixelFormatName(c.format));
    EXPECT_EQ(buffer->colorAttachments(), c.attachments);
    // Sample values come through unchanged in either range.
    EXPECT_GE(LumaPsnr(s.pictures[1], *frame), kMinPsnr);
  }
}

TEST_F(HwVideoDecoderTest, UnknownTimeComesBackUnknown) {
  const EncodedStream& s = stream(true);
  FrameCollector collected;
  VTVideoDecoder decoder;
  decoder.setFrameCallback(collected.callback());
  ASSERT_TRUE(decoder.init(kVideoCodecIdHevc, 0, 0, nullptr, 0));
  ASSERT_TRUE(
      decoder.decode(s.accessUnits[0].data(), static_cast<int>(s.accessUnits[0].size()), internal::kUnknownPtsNs));
  ASSERT_EQ(collected.count(), 1u);
  EXPECT_EQ(collected.frames()[0]->timestampNs(), internal::kUnknownPtsNs);
}

TEST_F(HwVideoDecoderTest, TruncatedAndGarbageUnitsFailWithoutCrashing) {
  for (bool hevc : {false, true}) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(hevc ? "HEVC" : "H264") + (async ? " async" : " sync"));
      const EncodedStream& s = stream(hevc);
      FrameCollector collected;
      VTVideoDecoder decoder;
      decoder.setFrameCallback(collected.callback());
      ASSERT_TRUE(decoder.init(codecOf(hevc), 0, 0, nullptr, 0));
      decoder.setAsyncOutput(async);
      // The key frame with its slice data cut off half way.
      std::vector<uint8_t> truncated(s.accessUnits[0].begin(),
                                     s.accessUnits[0].begin() + s.accessUnits[0].size() / 2);
      const bool accepted = decoder.decode(truncated.data(), static_cast<int>(truncated.size()), 0);
      if (!async) {
        EXPECT_FALSE(accepted);
      }
      decoder.drain();
      EXPECT_EQ(collected.count(), 0u) << "no picture from half a picture";

      std::mt19937 random(hevc ? 7 : 3);
      for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> garbage(1 + random() % 3000);
        for (auto& byte : garbage) byte = static_cast<uint8_t>(random());
        // Start codes in places, so that garbage reaches the decoder as units.
        for (size_t at = 0; at + 4 < garbage.size(); at += 1 + random() % 400) {
          garbage[at] = 0;
          garbage[at + 1] = 0;
          garbage[at + 2] = 1;
        }
        decoder.decode(garbage.data(), static_cast<int>(garbage.size()), round);
      }
      decoder.drain();
      // A whole key frame decodes again after all that.
      const size_t before = collected.count();
      // With asynchronous output it may also report the garbage's failures.
      const bool recovered =
          decoder.decode(s.accessUnits[4].data(), static_cast<int>(s.accessUnits[4].size()), 4 * kPtsStep);
      if (!async) {
        EXPECT_TRUE(recovered);
      }
      decoder.drain();
      ASSERT_EQ(collected.count(), before + 1);
      expectPictures({collected.frames().back()}, s);
    }
  }
}

// A sample that fails on the output thread is reported by the next decode
// (which still decodes its own unit); a synchronous failure by its own.
TEST_F(HwVideoDecoderTest, FailuresOfAsynchronousSamplesAreReportedByTheNextDecode) {
  for (bool hevc : {false, true}) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(hevc ? "HEVC" : "H264") + (async ? " async" : " sync"));
      const EncodedStream& s = stream(hevc);
      FrameCollector collected;
      VTVideoDecoder decoder;
      decoder.setFrameCallback(collected.callback());
      ASSERT_TRUE(decoder.init(codecOf(hevc), 0, 0, nullptr, 0));
      decoder.setAsyncOutput(async);
      const auto decodeUnit = [&](const std::vector<uint8_t>& unit, int64_t pts) {
        const bool accepted = decoder.decode(unit.data(), static_cast<int>(unit.size()), pts);
        decoder.drain();
        return accepted;
      };
      ASSERT_TRUE(decodeUnit(s.accessUnits[0], 0));
      const std::vector<uint8_t> truncated(s.accessUnits[4].begin(),
                                           s.accessUnits[4].begin() + s.accessUnits[4].size() / 2);
      EXPECT_EQ(decodeUnit(truncated, 4 * kPtsStep), async);
      EXPECT_EQ(decodeUnit(s.accessUnits[8], 8 * kPtsStep), !async);
      // Reported once. (Key frames only: drain() ends the references.)
      EXPECT_TRUE(decodeUnit(s.accessUnits[4], 4 * kPtsStep));
      ASSERT_EQ(collected.count(), 3u);
      expectPictures(collected.frames(), s);
    }
  }
}

// The output thread cannot join itself: destroying the decoder from its own
// asynchronous frame callback is a caller bug, stopped with a message rather
// than an unexplained std::terminate.
TEST_F(HwVideoDecoderTest, DestroyedFromItsOwnOutputThreadStopsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EncodedStream& s = stream(false);
  EXPECT_DEATH(
      {
        auto* decoder = new VTVideoDecoder();
        decoder->setFrameCallback([decoder](std::shared_ptr<IVideoFrame>) { delete decoder; });
        decoder->init(kVideoCodecIdH264, 0, 0, nullptr, 0);
        decoder->setAsyncOutput(true);
        decoder->decode(s.accessUnits[0].data(), static_cast<int>(s.accessUnits[0].size()), 0);
        for (int i = 0; i < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      "destroyed from its own output callback");
}

}  // namespace
}  // namespace orvan::test
