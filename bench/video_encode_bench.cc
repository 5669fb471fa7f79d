// Encode time per frame at 720p and 1080p for every video encoder available
// here, at the same bitrate and frame rate, on two kinds of content (a
// pattern in which every pixel moves, and a desktop with one moving window):
// the SDK's H.264 and H.265 cores (libx264 at a per-frame QP / libx265, or
// VA-API where a render node works), and libwebrtc's own OpenH264, libvpx
// VP8 and VP9. Counters: ms/frame (encode call only; first_ms and
// delta_ms_per_frame split it into the first frame and the rest), the
// process CPU time spent in those calls per frame (all encoder threads) and
// its ratio to the wall time (the cores the encoder kept busy), the luma PSNR
// of the decoded output against the source, and the bitrate made. Every
// encoder is offered the machine's cores; libwebrtc's OpenH264 wrapper keeps
// one thread whatever it is offered (cores_busy shows about 1), the SDK core
// takes slice threads sized to the picture and the usable cores.
// Each encoder gets the input it prefers: the SDK cores NV12 pixel buffers
// (as the capture path hands them over), libwebrtc's encoders I420 buffers;
// making them is not timed. Every run encodes the same kFrames pictures, so
// PSNR and bitrate compare like with like. H264AgainstOpenH264Bench runs the
// SDK's H.264 and OpenH264 in turns, five fresh runs of each, and reports
// the median of the per-round ratios with its spread: the figure the 3x goal
// is read on, which one slow or fast run does not move, with both encoders'
// PSNR and bit rate from the same rounds. Beside them, the ffmpeg command
// line (libx264 with the SDK core's settings and thread count, at x264's own
// bit-rate control: the VBV at the target) on the same
// raw frames: its -benchmark wall time per frame, including reading the raw
// frames from a pipe.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "api/video/video_bitrate_allocation.h"
#include "api/video_codecs/sdp_video_format.h"
#include "encoder/video_encoder_impl.h"
#include "encoder/video_test_util.h"
#include "encoder/vt_video_encoder_core.h"
#include "libyuv/convert_from.h"
#include "media/base/codec.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/codecs/vp9/include/vp9.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "ffmpeg_cli.h"
#include "interleaved_runs.h"
#include "platform/codec_threads.h"
#include "platform/linux/x264_compression_session.h"
#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_frame_buffer.h"

namespace {

using orvan::test::AvDecoder;
using orvan::test::CollectingCallback;

constexpr int kFrameRate = 30;
// Pictures per run: two seconds, the key frame and rate control's settling in.
constexpr int kFrames = 60;
constexpr uint32_t kTicksPerFrame = 90000 / kFrameRate;

// CPU time of every thread of this process, in seconds.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The one-minute load average (-1 when unknown).
double OneMinuteLoad() {
  double load = -1;
  return getloadavg(&load, 1) == 1 ? load : -1;
}

enum Kind { kSdkH264, kSdkH265, kOpenH264, kVP8, kVP9 };

struct Resolution {
  int width;
  int height;
  uint32_t bitrateBps;  // 2.5 Mbps at 720p, 4 Mbps at 1080p
};
constexpr Resolution kResolutions[] = {{1280, 720, 2500000}, {1920, 1080, 4000000}};

webrtc::VideoCodecType CodecType(Kind kind) {
  switch (kind) {
    case kSdkH265: return webrtc::kVideoCodecH265;
    case kVP8: return webrtc::kVideoCodecVP8;
    case kVP9: return webrtc::kVideoCodecVP9;
    default: return webrtc::kVideoCodecH264;
  }
}

AVCodecID DecoderId(Kind kind) {
  switch (kind) {
    case kSdkH265: return AV_CODEC_ID_HEVC;
    case kVP8: return AV_CODEC_ID_VP8;
    case kVP9: return AV_CODEC_ID_VP9;
    default: return AV_CODEC_ID_H264;
  }
}

std::unique_ptr<webrtc::VideoEncoder> MakeEncoder(Kind kind) {
  switch (kind) {
    case kSdkH264:
      return std::make_unique<orvan::internal::VideoEncoderImpl>(
          cricket::VideoCodec("H264"), orvan::internal::CreateVTVideoEncoderCore(), 0, 0);
    case kSdkH265:
      return std::make_unique<orvan::internal::VideoEncoderImpl>(
          cricket::VideoCodec("H265"), orvan::internal::CreateVTVideoEncoderCore(), 0, 0);
    case kOpenH264:
      return webrtc::H264Encoder::Create(cricket::VideoCodec(webrtc::CreateH264Format(
          webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel3_1, "1")));
    case kVP8: return webrtc::VP8Encoder::Create();
    case kVP9: return webrtc::VP9Encoder::Create();
  }
  return nullptr;
}

webrtc::VideoCodec CodecSettings(Kind kind, const Resolution& r) {
  webrtc::VideoCodec codec;
  codec.codecType = CodecType(kind);
  codec.width = static_cast<uint16_t>(r.width);
  codec.height = static_cast<uint16_t>(r.height);
  codec.maxFramerate = kFrameRate;
  codec.startBitrate = r.bitrateBps / 1000;
  codec.maxBitrate = r.bitrateBps / 1000;
  codec.minBitrate = 30;
  codec.numberOfSimulcastStreams = 1;
  codec.simulcastStream[0] = {};
  codec.simulcastStream[0].width = codec.width;
  codec.simulcastStream[0].height = codec.height;
  codec.simulcastStream[0].maxFramerate = kFrameRate;
  codec.simulcastStream[0].numberOfTemporalLayers = 1;
  codec.simulcastStream[0].maxBitrate = codec.maxBitrate;
  codec.simulcastStream[0].targetBitrate = codec.maxBitrate;
  codec.simulcastStream[0].minBitrate = codec.minBitrate;
  codec.simulcastStream[0].qpMax = 56;
  codec.simulcastStream[0].active = true;
  codec.qpMax = 56;
  codec.mode = webrtc::VideoCodecMode::kRealtimeVideo;
  switch (kind) {
    case kVP8:
      *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
      codec.VP8()->numberOfTemporalLayers = 1;
      break;
    case kVP9:
      *codec.VP9() = webrtc::VideoEncoder::GetDefaultVp9Settings();
      codec.VP9()->numberOfSpatialLayers = 1;
      codec.VP9()->numberOfTemporalLayers = 1;
      codec.spatialLayers[0] = {};
      codec.spatialLayers[0].width = codec.width;
      codec.spatialLayers[0].height = codec.height;
      codec.spatialLayers[0].maxFramerate = kFrameRate;
      codec.spatialLayers[0].numberOfTemporalLayers = 1;
      codec.spatialLayers[0].maxBitrate = codec.maxBitrate;
      codec.spatialLayers[0].targetBitrate = codec.maxBitrate;
      codec.spatialLayers[0].minBitrate = codec.minBitrate;
      codec.spatialLayers[0].qpMax = 56;
      codec.spatialLayers[0].active = true;
      break;
    case kSdkH265: break;
    default:
      *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
      codec.H264()->keyFrameInterval = 3000;
      break;
  }
  return codec;
}

// The picture as an NV12 pixel buffer wrapped for libwebrtc.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> AsPixelBuffer(const webrtc::I420Buffer& source) {
  orvan::internal::PixelBufferRef buffer;
  if (orvan::internal::PixelBuffer::Create(source.width(), source.height(), orvan::internal::kPixelFormat420v,
                                           buffer) != orvan::internal::kPixelBufferSuccess) {
    return nullptr;
  }
  libyuv::I420ToNV12(source.DataY(), source.StrideY(), source.DataU(), source.StrideU(), source.DataV(),
                     source.StrideV(), buffer->baseAddressOfPlane(0),
                     static_cast<int>(buffer->bytesPerRowOfPlane(0)), buffer->baseAddressOfPlane(1),
                     static_cast<int>(buffer->bytesPerRowOfPlane(1)), source.width(), source.height());
  return orvan::WrapCVPixelBufferAsWebRTCBuffer(buffer.get(), 0, 0);
}

// One encoder over the kFrames pictures of one content: opened on
// construction, one picture a call of encodeNext, its figures at the end.
class EncodeRun {
 public:
  EncodeRun(Kind kind, const Resolution& resolution, bool desktop)
      : kind_(kind), resolution_(resolution), desktop_(desktop), encoder_(MakeEncoder(kind)),
        decoder_(DecoderId(kind)) {
    if (!encoder_) {
      error_ = "encoder not available";
      return;
    }
    encoder_->RegisterEncodeCompleteCallback(&sink_);
    const webrtc::VideoCodec codec = CodecSettings(kind, resolution);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false),
                                                                    cores, 1200)) != WEBRTC_VIDEO_CODEC_OK) {
      error_ = "InitEncode failed";
      return;
    }
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, resolution.bitrateBps);
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(
        allocation, kFrameRate, webrtc::DataRate::BitsPerSec(resolution.bitrateBps)));
    open_ = true;
  }
  ~EncodeRun() {
    if (open_) encoder_->Release();
  }
  EncodeRun(const EncodeRun&) = delete;
  EncodeRun& operator=(const EncodeRun&) = delete;

  // Empty once the encoder is open and while every picture encoded.
  const std::string& error() const { return error_; }

  // Encodes the next picture and decodes what came out; the wall time of the
  // Encode call alone in `seconds`. False (and error()) when it failed.
  bool encodeNext(double* seconds) {
    const Resolution& r = resolution_;
    auto source = desktop_ ? orvan::test::DesktopPattern(r.width, r.height, index_)
                           : orvan::test::MovingPattern(r.width, r.height, index_);
    const bool sdk = kind_ == kSdkH264 || kind_ == kSdkH265;
    const webrtc::VideoFrame frame = orvan::test::MakeFrame(
        sdk ? AsPixelBuffer(*source) : rtc::scoped_refptr<webrtc::VideoFrameBuffer>(source),
        1000 + index_ * kTicksPerFrame);
    const size_t before = sink_.images.size();
    const std::vector<webrtc::VideoFrameType> types{index_ == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                                : webrtc::VideoFrameType::kVideoFrameDelta};
    const double cpuStart = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = encoder_->Encode(frame, &types);
    const auto end = std::chrono::steady_clock::now();
    encodeCpuSeconds_ += ProcessCpuSeconds() - cpuStart;
    *seconds = std::chrono::duration<double>(end - start).count();
    encodeSeconds_ += *seconds;
    if (index_ == 0) firstSeconds_ = *seconds;
    if (result < 0) {
      error_ = "Encode failed";
      return false;
    }
    ++index_;
    for (size_t i = before; i < sink_.images.size(); ++i) {
      const auto& image = sink_.images[i];
      bytes_ += image.data.size();
      auto decoded = decoder_.decode(image.data.data(), image.data.size());
      if (decoded && decoded->width() == r.width && decoded->height() == r.height) {
        psnrSum_ += orvan::test::LumaPsnr(*source, *decoded);
        ++psnrCount_;
      }
    }
    sink_.images.clear();
    return true;
  }

  // Encodes all kFrames pictures; false when one failed.
  bool encodeAll() {
    double seconds = 0;
    for (int i = 0; i < kFrames; ++i) {
      if (!encodeNext(&seconds)) return false;
    }
    return true;
  }

  double msPerFrame() const { return index_ > 0 ? encodeSeconds_ * 1000.0 / index_ : 0.0; }
  double firstMs() const { return firstSeconds_ * 1000.0; }
  double psnr() const { return psnrCount_ > 0 ? psnrSum_ / psnrCount_ : 0.0; }
  double kbps() const { return index_ > 0 ? bytes_ * 8.0 * kFrameRate / index_ / 1000.0 : 0.0; }

  void report(benchmark::State& state) const {
    const Resolution& r = resolution_;
    state.counters["ms_per_frame"] = msPerFrame();
    // The first frame (a key frame, and the encoder's first touch of its
    // buffers) apart from the delta frames after it.
    state.counters["first_ms"] = firstSeconds_ * 1000.0;
    state.counters["delta_ms_per_frame"] =
        index_ > 1 ? (encodeSeconds_ - firstSeconds_) * 1000.0 / (index_ - 1) : 0.0;
    state.counters["cpu_ms_per_frame"] = index_ > 0 ? encodeCpuSeconds_ * 1000.0 / index_ : 0.0;
    state.counters["cores_busy"] = encodeSeconds_ > 0 ? encodeCpuSeconds_ / encodeSeconds_ : 0.0;
    state.counters["psnr_dB"] = psnr();
    state.counters["kbps"] = kbps();
    state.counters["decoded"] = psnrCount_;
    if (kind_ == kSdkH264) {
      state.counters["threads"] = orvan::internal::SliceEncoderThreadsForPicture(r.width, r.height);
    }
    state.SetLabel(encoder_->GetEncoderInfo().implementation_name + " " + std::to_string(r.width) + "x" +
                   std::to_string(r.height) + (desktop_ ? " desktop" : " moving"));
  }

 private:
  const Kind kind_;
  const Resolution resolution_;
  const bool desktop_;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  CollectingCallback sink_;
  AvDecoder decoder_;
  std::string error_;
  bool open_ = false;
  int index_ = 0;
  double psnrSum_ = 0;
  int psnrCount_ = 0;
  size_t bytes_ = 0;
  double encodeSeconds_ = 0;
  double firstSeconds_ = 0;
  double encodeCpuSeconds_ = 0;
};

void EncodeBench(benchmark::State& state, Kind kind) {
  EncodeRun run(kind, kResolutions[state.range(0)], state.range(1) == 1);
  if (!run.error().empty()) {
    state.SkipWithError(run.error().c_str());
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    if (!run.encodeNext(&seconds)) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  run.report(state);
}

// The SDK's H.264 against OpenH264, kDefaultRounds rounds in turns, each a
// fresh encoder of each over the same pictures. Time: the SDK's median ms per
// frame; counters: both medians and OpenH264's time over the SDK's per round,
// its median, quartiles and range (the goal: a median of 3 or more), and each
// encoder's median first-frame time, luma PSNR and bit rate from the same
// rounds (a speed-up counts only where the SDK's PSNR stays at or above
// OpenH264's at no more bits), and the one-minute load before and after them.
void H264AgainstOpenH264Bench(benchmark::State& state) {
  const Resolution& r = kResolutions[state.range(0)];
  const bool desktop = state.range(1) == 1;
  struct Figures {
    std::vector<double> ms, firstMs, psnr, kbps;
  };
  Figures sdk;
  Figures openH264;
  std::string error;
  // The machine's one-minute load around the rounds: the SDK's slice threads
  // must each find a core, so its lead shrinks as the load grows.
  const double loadBefore = OneMinuteLoad();
  const auto measure = [&](Kind kind, Figures& into) {
    return [&, kind](int) {
      EncodeRun run(kind, r, desktop);
      if (!run.error().empty() || !run.encodeAll()) {
        error = run.error();
        return false;
      }
      into.ms.push_back(run.msPerFrame());
      into.firstMs.push_back(run.firstMs());
      into.psnr.push_back(run.psnr());
      into.kbps.push_back(run.kbps());
      return true;
    };
  };
  for (auto _ : state) {
    if (!orvan::bench::RunInTurns(orvan::bench::kDefaultRounds,
                                  {measure(kSdkH264, sdk), measure(kOpenH264, openH264)})) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(orvan::bench::Percentile(sdk.ms, 0.5) / 1000.0);
  }
  const orvan::bench::Spread ratio = orvan::bench::SpreadOf(orvan::bench::Ratios(openH264.ms, sdk.ms));
  const auto median = [](const std::vector<double>& values) { return orvan::bench::Percentile(values, 0.5); };
  state.counters["sdk_ms"] = median(sdk.ms);
  state.counters["openh264_ms"] = median(openH264.ms);
  state.counters["sdk_first_ms"] = median(sdk.firstMs);
  state.counters["openh264_first_ms"] = median(openH264.firstMs);
  state.counters["sdk_psnr_dB"] = median(sdk.psnr);
  state.counters["openh264_psnr_dB"] = median(openH264.psnr);
  state.counters["sdk_kbps"] = median(sdk.kbps);
  state.counters["openh264_kbps"] = median(openH264.kbps);
  state.counters["load_before"] = loadBefore;
  state.counters["load_after"] = OneMinuteLoad();
  state.counters["ratio_median"] = ratio.median;
  state.counters["ratio_q1"] = ratio.q1;
  state.counters["ratio_q3"] = ratio.q3;
  state.counters["ratio_min"] = ratio.min;
  state.counters["ratio_max"] = ratio.max;
  char quality[128];
  std::snprintf(quality, sizeof quality, ", PSNR %.1f/%.1f dB, %.0f/%.0f kbps, load %.1f-%.1f", median(sdk.psnr),
                median(openH264.psnr), median(sdk.kbps), median(openH264.kbps), loadBefore,
                state.counters["load_after"].value);
  state.SetLabel("OpenH264 ms / SDK ms " + orvan::bench::Describe(ratio) + quality + " " + std::to_string(r.width) +
                 "x" + std::to_string(r.height) + (desktop ? " desktop" : " moving"));
}

// The reference: the ffmpeg tool encoding the same pictures with libx264,
// the SDK core's preset, parameters and slice threads, x264's VBV at the
// target (its bucket the same half second), once.
void FfmpegCliEncodeBench(benchmark::State& state) {
  const Resolution& r = kResolutions[state.range(0)];
  const bool desktop = state.range(1) == 1;
  if (!orvan::bench::FfmpegCliAvailable()) {
    state.SkipWithError("no ffmpeg on the PATH");
    return;
  }
  const std::string name = std::to_string(r.width) + "x" + std::to_string(r.height) + (desktop ? "-desktop" : "-moving");
  const std::string raw = orvan::bench::TempPath("encode-" + name + ".nv12");
  const std::string encoded = orvan::bench::TempPath("encode-" + name + ".h264");
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> sources;
  {
    std::ofstream out(raw, std::ios::binary);
    const int chromaStride = 2 * ((r.width + 1) / 2);
    std::vector<uint8_t> nv12(static_cast<size_t>(r.width) * r.height +
                              static_cast<size_t>(chromaStride) * ((r.height + 1) / 2));
    for (int i = 0; i < kFrames; ++i) {
      sources.push_back(desktop ? orvan::test::DesktopPattern(r.width, r.height, i)
                                : orvan::test::MovingPattern(r.width, r.height, i));
      const auto& source = *sources.back();
      libyuv::I420ToNV12(source.DataY(), source.StrideY(), source.DataU(), source.StrideU(), source.DataV(),
                         source.StrideV(), nv12.data(), r.width, nv12.data() + size_t(r.width) * r.height,
                         chromaStride, r.width, r.height);
      out.write(reinterpret_cast<const char*>(nv12.data()), static_cast<std::streamsize>(nv12.size()));
    }
  }
  const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
  const int threads = orvan::internal::SliceEncoderThreadsForPicture(r.width, r.height);
  const std::string kbps = std::to_string(r.bitrateBps / 1000) + "k";
  const std::string arguments =
      "-f rawvideo -pix_fmt nv12 -s " + size + " -framerate " + std::to_string(kFrameRate) + " -i pipe: " +
      "-threads " + std::to_string(threads) + " -thread_type slice -c:v libx264 -preset " +
      orvan::internal::kSoftwareH264Preset + " -tune zerolatency -profile:v main -x264-params " +
      orvan::internal::kSoftwareH264Params + ":ratetol=inf -b:v " + kbps + " -maxrate " + kbps + " -bufsize " +
      std::to_string(r.bitrateBps / 2000) + "k -g 100000 -y -f h264 '" + encoded + "'";
  double seconds = -1;
  std::string error;
  for (auto _ : state) {
    seconds = orvan::bench::RunFfmpegTimed(arguments, raw, &error);
    state.SetIterationTime(seconds > 0 ? seconds : 0);
  }
  // ORVAN_BENCH_KEEP_RAW keeps the raw frames for trying ffmpeg settings by hand.
  if (std::getenv("ORVAN_BENCH_KEEP_RAW") == nullptr) std::remove(raw.c_str());
  if (seconds < 0) {
    std::remove(encoded.c_str());
    state.SkipWithError(("ffmpeg failed: " + error).c_str());
    return;
  }
  std::ifstream file(encoded, std::ios::binary | std::ios::ate);
  const double bytes = file ? static_cast<double>(file.tellg()) : 0.0;
  const std::vector<uint8_t> decoded = orvan::bench::DecodeToI420(encoded, r.width, r.height);
  std::remove(encoded.c_str());
  const size_t frameBytes = static_cast<size_t>(r.width) * r.height + 2 * static_cast<size_t>((r.width + 1) / 2) *
                                                                           ((r.height + 1) / 2);
  double psnrSum = 0;
  int psnrCount = 0;
  for (size_t i = 0; i < sources.size() && (i + 1) * frameBytes <= decoded.size(); ++i) {
    psnrSum += orvan::test::PlanePsnr(sources[i]->DataY(), sources[i]->StrideY(), decoded.data() + i * frameBytes,
                                      r.width, r.width, r.height);
    ++psnrCount;
  }
  state.counters["ms_per_frame"] = seconds * 1000.0 / kFrames;
  state.counters["psnr_dB"] = psnrCount > 0 ? psnrSum / psnrCount : 0.0;
  state.counters["kbps"] = bytes * 8.0 * kFrameRate / kFrames / 1000.0;
  state.counters["decoded"] = psnrCount;
  state.counters["threads"] = threads;
  state.SetLabel("ffmpeg libx264 -threads " + std::to_string(threads) + " " + size +
                 (desktop ? " desktop" : " moving"));
}

// Arguments: resolution (0 720p, 1 1080p), content (0 moving pattern, 1 desktop).
void Resolutions(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kFrames);
}

void OneRun(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK_CAPTURE(EncodeBench, SdkH264, kSdkH264)->Apply(Resolutions);
BENCHMARK_CAPTURE(EncodeBench, SdkH265, kSdkH265)->Apply(Resolutions);
BENCHMARK_CAPTURE(EncodeBench, OpenH264, kOpenH264)->Apply(Resolutions);
BENCHMARK(H264AgainstOpenH264Bench)->Apply(OneRun);
BENCHMARK(FfmpegCliEncodeBench)->Apply(OneRun);
BENCHMARK_CAPTURE(EncodeBench, LibvpxVP8, kVP8)->Apply(Resolutions);
BENCHMARK_CAPTURE(EncodeBench, LibvpxVP9, kVP9)->Apply(Resolutions);

}  // namespace
