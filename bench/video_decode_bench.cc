// Decode milliseconds per frame at 720p and 1080p for every decoder path here:
// the SDK's platform decoder (H.264, H.265), libwebrtc's own H.264 decoder and
// libvpx's VP8 and VP9 decoders, and for H.264 the ffmpeg command line run on
// the same stream with the SDK decoder's thread count (its -benchmark wall
// time, file reading and parsing included). The streams are encoded once per
// run at a fixed bitrate (H.264/H.265 by the SDK's encoder, VP8/VP9 by
// libvpx) from the same synthetic pictures, a desktop with scrolling text or
// a pattern in which every pixel moves; each benchmark reports ms/frame, the
// stream's real bitrate and the luma PSNR of what its decoder produced.
// BM_DecodedPictureOutput times the platform decoder's output stage alone:
// a decoded 1080p planar picture lent as a pixel buffer over the decoder's
// memory, against its copy into a pooled NV12 buffer (the path pictures took
// before they were lent, still taken for pictures without a reference count).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/webrtc_compat.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/codecs/vp9/include/vp9.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "encoder/video_test_util.h"
#include "ffmpeg_cli.h"
#include "platform/codec_threads.h"
#include "platform/hw_video_decoder.h"
#include "platform/linux/ffmpeg_decompression_output.h"

namespace {

constexpr int kFrames = 60;
constexpr int kFps = 30;
constexpr uint32_t kTicksPerFrame = 90000 / kFps;
constexpr int kKbps720p = 2500;
constexpr int kKbps1080p = 5000;

enum class Stream { kH264, kH265, kVp8, kVp9 };
enum class Path { kSdkH264, kSdkH265, kWebRtcH264, kVp8, kVp9, kFfmpegCliH264 };
enum class Content { kDesktop, kMoving };

struct Picture {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer;
};

// Pseudo-random glyph pixels: dense detail, like text on a screen.
bool GlyphPixel(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x / 2) * 73856093u ^ static_cast<uint32_t>(y / 2) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return ((h >> 15) & 15) < 3 && (y % 16) < 10;
}

// A desktop-like picture: a gradient background, a page of text that
// scrolls, and a window that moves over it.
rtc::scoped_refptr<webrtc::I420Buffer> MakePicture(int width, int height, int index) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  const int boxX = (index * 23) % (width / 2);
  const int boxY = (index * 11) % (height / 2);
  const int scroll = index * 2;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < width; ++x) {
      const bool inBox = x >= boxX && x < boxX + width / 3 && y >= boxY && y < boxY + height / 3;
      uint8_t value = static_cast<uint8_t>(40 + (x * 150) / width);
      if (x < width / 3 && GlyphPixel(x, y + scroll)) value = 20;
      if (inBox) value = GlyphPixel(x - boxX, y - boxY) ? 30 : 225;
      row[x] = value;
    }
  }
  for (int y = 0; y < buffer->ChromaHeight(); ++y) {
    for (int x = 0; x < buffer->ChromaWidth(); ++x) {
      buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(90 + (x * 60) / buffer->ChromaWidth());
      buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(160 - (y * 60) / buffer->ChromaHeight());
    }
  }
  return buffer;
}

struct EncodedUnit {
  std::vector<uint8_t> bytes;
  uint32_t rtpTimestamp = 0;
  bool key = false;
  int width = 0;
  int height = 0;
};

struct EncodedVideo {
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> pictures;
  std::vector<EncodedUnit> units;
  double kbps = 0;
};

class Collector : public webrtc::EncodedImageCallback {
 public:
  explicit Collector(std::vector<EncodedUnit>& units) : units_(units) {}
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    units_.push_back({std::vector<uint8_t>(image.data(), image.data() + image.size()), image.Timestamp(),
                      image._frameType == webrtc::VideoFrameType::kVideoFrameKey,
                      static_cast<int>(image._encodedWidth), static_cast<int>(image._encodedHeight)});
    return Result(Result::OK);
  }

 private:
  std::vector<EncodedUnit>& units_;
};

std::unique_ptr<webrtc::VideoEncoder> MakeEncoder(Stream stream, webrtc::VideoCodec& codec) {
  switch (stream) {
    case Stream::kH264:
      codec.codecType = webrtc::kVideoCodecH264;
      return orvan::internal::CreateWebRTCVideoEncoderFactory({"H264"})->CreateVideoEncoder(
          webrtc::SdpVideoFormat("H264"));
    case Stream::kH265:
      codec.codecType = webrtc::kVideoCodecH265;
      return orvan::internal::CreateWebRTCVideoEncoderFactory({"H265"})->CreateVideoEncoder(
          webrtc::SdpVideoFormat("H265"));
    case Stream::kVp8:
      codec.codecType = webrtc::kVideoCodecVP8;
      *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
      return webrtc::VP8Encoder::Create();
    case Stream::kVp9:
      codec.codecType = webrtc::kVideoCodecVP9;
      *codec.VP9() = webrtc::VideoEncoder::GetDefaultVp9Settings();
      codec.VP9()->numberOfSpatialLayers = 1;
      codec.VP9()->numberOfTemporalLayers = 1;
      codec.spatialLayers[0] = webrtc::SpatialLayer{static_cast<uint16_t>(codec.width),
                                                    static_cast<uint16_t>(codec.height),
                                                    static_cast<float>(kFps),
                                                    1,
                                                    codec.maxBitrate,
                                                    codec.startBitrate,
                                                    codec.minBitrate,
                                                    codec.qpMax,
                                                    true};
      return webrtc::VP9Encoder::Create();
  }
  return nullptr;
}

// Encoded once per stream, content, size and run.
const EncodedVideo& Video(Stream stream, Content content, int width, int height) {
  static std::map<std::tuple<Stream, Content, int, int>, EncodedVideo> cache;
  auto found = cache.find({stream, content, width, height});
  if (found != cache.end()) return found->second;
  EncodedVideo& video = cache[{stream, content, width, height}];
  const int kbps = height >= 1080 ? kKbps1080p : kKbps720p;
  webrtc::VideoCodec codec;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.startBitrate = kbps;
  codec.maxBitrate = kbps;
  codec.minBitrate = kbps / 4;
  codec.maxFramerate = kFps;
  codec.qpMax = 56;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  codec.SetFrameDropEnabled(false);
  std::unique_ptr<webrtc::VideoEncoder> encoder = MakeEncoder(stream, codec);
  Collector collector(video.units);
  if (!encoder || encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                                  webrtc::VideoEncoder::Capabilities(false), 1, 1200)) !=
                      WEBRTC_VIDEO_CODEC_OK) {
    return video;
  }
  encoder->RegisterEncodeCompleteCallback(&collector);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, static_cast<uint32_t>(kbps) * 1000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));
  for (int i = 0; i < kFrames; ++i) {
    video.pictures.push_back(content == Content::kDesktop ? MakePicture(width, height, i)
                                                          : orvan::test::MovingPattern(width, height, i));
    const std::vector<webrtc::VideoFrameType> types{i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                           : webrtc::VideoFrameType::kVideoFrameDelta};
    encoder->Encode(webrtc::VideoFrame::Builder()
                        .set_video_frame_buffer(video.pictures.back())
                        .set_timestamp_rtp(i * kTicksPerFrame)
                        .set_timestamp_us(i * 1000000LL / kFps)
                        .build(),
                    &types);
  }
  encoder->Release();
  size_t bytes = 0;
  for (const EncodedUnit& unit : video.units) bytes += unit.bytes.size();
  video.kbps = bytes * 8.0 * kFps / kFrames / 1000.0;
  return video;
}

double LumaPsnr(const webrtc::I420BufferInterface& source, const uint8_t* y, int stride, int width, int height) {
  if (width != source.width() || height != source.height()) return 0;
  double squared = 0;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const double diff = double(y[row * stride + col]) - source.DataY()[row * source.StrideY() + col];
      squared += diff * diff;
    }
  }
  const double mse = squared / (double(width) * height);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// One decoder path: decode(unit) returns false on failure; decoded frames
// reach `onFrame` with their RTP timestamp (or the SDK's presentation time).
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual bool decode(const EncodedUnit& unit) = 0;
  std::function<void(const uint8_t* y, int stride, int width, int height, int64_t time)> onFrame;
};

class SdkDecoder : public Decoder {
 public:
  explicit SdkDecoder(bool hevc) {
    decoder_.setFrameCallback([this](std::shared_ptr<orvan::IVideoFrame> frame) {
      if (onFrame) onFrame(frame->dataY(), frame->strideY(), frame->width(), frame->height(), frame->timestampNs());
    });
    const int codec = hevc ? orvan::internal::kVideoCodecIdHevc : orvan::internal::kVideoCodecIdH264;
    ok_ = decoder_.init(codec, 0, 0, nullptr, 0);
  }
  bool decode(const EncodedUnit& unit) override {
    return ok_ && decoder_.decode(unit.bytes.data(), static_cast<int>(unit.bytes.size()), unit.rtpTimestamp);
  }

 private:
  orvan::internal::VTVideoDecoder decoder_;
  bool ok_ = false;
};

class WebRtcDecoder : public Decoder, public webrtc::DecodedImageCallback {
 public:
  WebRtcDecoder(std::unique_ptr<webrtc::VideoDecoder> decoder, webrtc::VideoCodecType type, int width, int height)
      : decoder_(std::move(decoder)) {
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(type);
    settings.set_max_render_resolution({width, height});
    // As the receive path configures them: the usable cores.
    settings.set_number_of_cores(orvan::internal::UsableCpuCount());
    ok_ = decoder_ && decoder_->Configure(settings);
    if (ok_) decoder_->RegisterDecodeCompleteCallback(this);
  }
  ~WebRtcDecoder() override {
    if (decoder_) decoder_->Release();
  }
  bool decode(const EncodedUnit& unit) override {
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.bytes.data(), unit.bytes.size()));
    image.SetTimestamp(unit.rtpTimestamp);
    image._frameType = unit.key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image._encodedWidth = unit.width;
    image._encodedHeight = unit.height;
    return ok_ && decoder_->Decode(image, false, 0) == WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    if (!onFrame) return 0;
    auto i420 = frame.video_frame_buffer()->ToI420();
    onFrame(i420->DataY(), i420->StrideY(), i420->width(), i420->height(), frame.timestamp());
    return 0;
  }

 private:
  std::unique_ptr<webrtc::VideoDecoder> decoder_;
  bool ok_ = false;
};

// The ffmpeg tool on the stream written to a file: the decode time per
// frame of its -benchmark wall time, and the luma PSNR of what it produced.
void RunFfmpegCli(benchmark::State& state, const EncodedVideo& video, int width, int height) {
  if (!orvan::bench::FfmpegCliAvailable()) {
    state.SkipWithError("no ffmpeg on the PATH");
    return;
  }
  const std::string path =
      orvan::bench::TempPath("decode-" + std::to_string(width) + "x" + std::to_string(height) + ".h264");
  {
    std::ofstream out(path, std::ios::binary);
    for (const EncodedUnit& unit : video.units) {
      out.write(reinterpret_cast<const char*>(unit.bytes.data()), static_cast<std::streamsize>(unit.bytes.size()));
    }
  }
  const int threads = orvan::internal::CodecThreadsForPicture(width, height);
  const std::string arguments = "-threads " + std::to_string(threads) + " -thread_type slice -f h264 -i '" + path +
                                "' -f null -";
  double seconds = 0;
  int64_t frames = 0;
  std::string error;
  for (auto _ : state) {
    const double run = orvan::bench::RunFfmpegTimed(arguments, std::string(), &error);
    if (run < 0) {
      std::remove(path.c_str());
      state.SkipWithError(("ffmpeg failed: " + error).c_str());
      return;
    }
    state.SetIterationTime(run);
    seconds += run;
    frames += kFrames;
  }
  const std::vector<uint8_t> decoded = orvan::bench::DecodeToI420(path, width, height);
  std::remove(path.c_str());
  const size_t frameBytes =
      static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  double psnrSum = 0;
  int count = 0;
  for (size_t i = 0; i < video.pictures.size() && (i + 1) * frameBytes <= decoded.size(); ++i) {
    psnrSum += LumaPsnr(*video.pictures[i], decoded.data() + i * frameBytes, width, width, height);
    ++count;
  }
  state.counters["ms_per_frame"] = frames ? seconds * 1000.0 / frames : 0;
  state.counters["psnr_db"] = count ? psnrSum / count : 0;
  state.counters["kbps"] = video.kbps;
  state.counters["threads"] = threads;
}

Stream StreamOf(Path path) {
  switch (path) {
    case Path::kSdkH264:
    case Path::kFfmpegCliH264:
    case Path::kWebRtcH264: return Stream::kH264;
    case Path::kSdkH265: return Stream::kH265;
    case Path::kVp8: return Stream::kVp8;
    case Path::kVp9: return Stream::kVp9;
  }
  return Stream::kH264;
}

std::unique_ptr<Decoder> MakeDecoder(Path path, int width, int height) {
  switch (path) {
    case Path::kSdkH264: return std::make_unique<SdkDecoder>(false);
    case Path::kSdkH265: return std::make_unique<SdkDecoder>(true);
    case Path::kWebRtcH264:
      return std::make_unique<WebRtcDecoder>(webrtc::H264Decoder::Create(), webrtc::kVideoCodecH264, width, height);
    case Path::kVp8:
      return std::make_unique<WebRtcDecoder>(webrtc::VP8Decoder::Create(), webrtc::kVideoCodecVP8, width, height);
    case Path::kVp9:
      return std::make_unique<WebRtcDecoder>(webrtc::VP9Decoder::Create(), webrtc::kVideoCodecVP9, width, height);
    case Path::kFfmpegCliH264: break;
  }
  return nullptr;
}

void BM_VideoDecode(benchmark::State& state, Path path, Content content, int width, int height) {
  rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
  const EncodedVideo& video = Video(StreamOf(path), content, width, height);
  if (video.units.size() != static_cast<size_t>(kFrames)) {
    state.SkipWithError("the stream could not be encoded");
    return;
  }
  if (path == Path::kFfmpegCliH264) {
    RunFfmpegCli(state, video, width, height);
    return;
  }
  // A checking pass: every frame decodes, and what comes out is measured.
  double psnrSum = 0;
  int decoded = 0;
  {
    std::unique_ptr<Decoder> decoder = MakeDecoder(path, width, height);
    decoder->onFrame = [&](const uint8_t* y, int stride, int w, int h, int64_t time) {
      const auto& source = *video.pictures[static_cast<size_t>(time / kTicksPerFrame) % video.pictures.size()];
      psnrSum += LumaPsnr(source, y, stride, w, h);
      ++decoded;
    };
    for (const EncodedUnit& unit : video.units) decoder->decode(unit);
  }
  if (decoded != kFrames) {
    state.SkipWithError("the decoder did not return every frame");
    return;
  }

  std::unique_ptr<Decoder> decoder = MakeDecoder(path, width, height);
  int64_t frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const EncodedUnit& unit : video.units) decoder->decode(unit);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frames += kFrames;
  }
  state.counters["ms_per_frame"] = frames ? seconds * 1000.0 / frames : 0;
  state.counters["psnr_db"] = psnrSum / decoded;
  state.counters["kbps"] = video.kbps;
  if (path == Path::kSdkH264 || path == Path::kSdkH265) {
    state.counters["threads"] = orvan::internal::CodecThreadsForPicture(width, height);
  }
}

#define ORVAN_DECODE_BENCH_CONTENT(name, path, content)                                              \
  BENCHMARK_CAPTURE(BM_VideoDecode, name##_720p, path, content, 1280, 720)                        \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->UseRealTime();                                                                             \
  BENCHMARK_CAPTURE(BM_VideoDecode, name##_1080p, path, content, 1920, 1080)                      \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->UseRealTime()
#define ORVAN_DECODE_BENCH(name, path)                           \
  ORVAN_DECODE_BENCH_CONTENT(name, path, Content::kDesktop);     \
  ORVAN_DECODE_BENCH_CONTENT(name##_moving, path, Content::kMoving)

ORVAN_DECODE_BENCH(sdk_h264, Path::kSdkH264);
ORVAN_DECODE_BENCH(sdk_h265, Path::kSdkH265);
ORVAN_DECODE_BENCH(webrtc_h264_ffmpeg, Path::kWebRtcH264);
ORVAN_DECODE_BENCH(libvpx_vp8, Path::kVp8);
ORVAN_DECODE_BENCH(libvpx_vp9, Path::kVp9);

void BM_DecodedPictureOutput(benchmark::State& state, bool lent) {
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  // Several pictures, and outputs held a while, as the decoder's reference
  // pictures and the frames in flight to the renderer: nothing stays in cache.
  constexpr int kPictures = 8;
  constexpr size_t kHeldOutputs = 4;
  std::vector<AVFrame*> decoded;
  std::vector<AVFrame*> unowned;
  for (int i = 0; i < kPictures; ++i) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    if (av_frame_get_buffer(frame, 0) < 0) {
      av_frame_free(&frame);
      break;
    }
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? kHeight : kHeight / 2;
      for (int row = 0; row < rows; ++row) {
        std::memset(frame->data[plane] + row * frame->linesize[plane], 16 + (row + plane * 40 + i) % 200,
                    static_cast<size_t>(frame->linesize[plane]));
      }
    }
    // The same planes without a reference count cannot be held: they are copied.
    AVFrame* borrowed = av_frame_alloc();
    borrowed->format = frame->format;
    borrowed->width = kWidth;
    borrowed->height = kHeight;
    for (int plane = 0; plane < 3; ++plane) {
      borrowed->data[plane] = frame->data[plane];
      borrowed->linesize[plane] = frame->linesize[plane];
    }
    decoded.push_back(frame);
    unowned.push_back(borrowed);
  }
  if (decoded.size() != static_cast<size_t>(kPictures)) state.SkipWithError("no frame memory");
  orvan::internal::DecodedPictureConverter converter;
  std::deque<orvan::internal::PixelBufferRef> held;
  uint32_t format = 0;
  size_t next = 0;
  for (auto _ : state) {
    if (decoded.size() != static_cast<size_t>(kPictures)) break;
    const AVFrame& input = lent ? *decoded[next % kPictures] : *unowned[next % kPictures];
    ++next;
    orvan::internal::PixelBufferRef buffer;
    if (converter.convert(input, buffer) != orvan::internal::kPixelBufferSuccess) {
      state.SkipWithError("conversion failed");
      break;
    }
    format = buffer->pixelFormat();
    held.push_back(std::move(buffer));
    if (held.size() > kHeldOutputs) held.pop_front();
  }
  held.clear();
  state.SetLabel(orvan::internal::PixelFormatName(format));
  for (AVFrame* frame : unowned) av_frame_free(&frame);
  for (AVFrame* frame : decoded) av_frame_free(&frame);
}

BENCHMARK_CAPTURE(BM_DecodedPictureOutput, lent_1080p, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodedPictureOutput, nv12_copy_1080p, false)->Unit(benchmark::kMicrosecond);

// One ffmpeg run each (a process per run; -benchmark times its decoding).
#define ORVAN_DECODE_CLI_BENCH(name, content, width, height)                                       \
  BENCHMARK_CAPTURE(BM_VideoDecode, name, Path::kFfmpegCliH264, content, width, height)            \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->Iterations(1)                                                                              \
      ->UseManualTime()

ORVAN_DECODE_CLI_BENCH(ffmpeg_cli_h264_720p, Content::kDesktop, 1280, 720);
ORVAN_DECODE_CLI_BENCH(ffmpeg_cli_h264_1080p, Content::kDesktop, 1920, 1080);
ORVAN_DECODE_CLI_BENCH(ffmpeg_cli_h264_moving_720p, Content::kMoving, 1280, 720);
ORVAN_DECODE_CLI_BENCH(ffmpeg_cli_h264_moving_1080p, Content::kMoving, 1920, 1080);

}  // namespace
