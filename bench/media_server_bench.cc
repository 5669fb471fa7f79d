// orvan-media-bench: what the media server costs per forwarded stream, and
// how soon a WHEP player shows its first frame, measured in turns over
// several rounds (interleaved_runs.h).
// - Forwarding: the real orvan-media process forwards one publisher's
//   960x540 30 fps H.264 stream to N players for S seconds; its CPU time per
//   forwarded stream-second, against the reference: libwebrtc's H.264
//   decoder and OpenH264 encoder (what a transcoding server would run per
//   stream) on the same content, per stream-second. Median ratio with spread.
// - First frame: a new player's time from its offer to its first decoded
//   frame, median with spread: the SDK's WHEP player (WhepPuller, from
//   startPull) against the test peer's bare libwebrtc pull (the reference),
//   median ratio with spread. Each player starts a second after whatever
//   ran before it, so neither waits out the other's key-frame request.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "interleaved_runs.h"
#include "internal/webrtc_compat.h"
#include "media/base/codec.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc/rtc_runtime.h"
#include "rtc/rtc_stack.h"
#include "support/child_process.h"
#include "support/process_stats.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/media_test_peer.h"
#include "whep/whep_puller.h"

namespace {

using orvan::test::MediaTestPeer;
using orvan::test::PatternColour;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: orvan-media-bench [--rounds N] [--viewers N] [--seconds S] [--pacing burst|smooth]\n"
    "\n"
    "Forwards one 960x540 30 fps H.264 stream through orvan-media to N players\n"
    "(default 4) for S seconds (default 4) per round, N rounds (default 5), and\n"
    "compares the server's CPU per forwarded stream with a decode and re-encode of\n"
    "the same content; also times a new player's first frame, the SDK's WHEP\n"
    "player against a bare libwebrtc pull. --pacing is handed to orvan-media.\n";

constexpr int kFps = 30;
const PatternColour kColour{150, 60, 200, /*textured=*/true};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class Collect : public webrtc::EncodedImageCallback, public webrtc::DecodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    images.push_back(image);
    return Result(Result::OK);
  }
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    decoded.push_back(frame);
    return 0;
  }
  std::vector<webrtc::EncodedImage> images;
  std::vector<webrtc::VideoFrame> decoded;
};

std::unique_ptr<webrtc::VideoEncoder> MakeEncoder(webrtc::EncodedImageCallback* sink) {
  auto encoder = webrtc::H264Encoder::Create(cricket::VideoCodec("H264"));
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = orvan::test::kPatternWidth;
  codec.height = orvan::test::kPatternHeight;
  codec.maxFramerate = kFps;
  codec.startBitrate = 1500;
  codec.maxBitrate = 3000;
  codec.minBitrate = 100;
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
  if (encoder->InitEncode(&codec, settings) != WEBRTC_VIDEO_CODEC_OK) return nullptr;
  encoder->RegisterEncodeCompleteCallback(sink);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 1'500'000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));
  return encoder;
}

// The reference: the pattern encoded once (setup), then per round decoded and
// encoded again; returns CPU seconds per stream-second, negative on failure.
class Transcoder {
 public:
  bool prepare(int frames) {
    auto encoder = MakeEncoder(&source_);
    if (!encoder) return false;
    for (int i = 0; i < frames; ++i) {
      auto buffer = webrtc::I420Buffer::Create(orvan::test::kPatternWidth, orvan::test::kPatternHeight);
      orvan::test::PaintPattern(*buffer, kColour, i + 1);
      const auto frame = webrtc::VideoFrame::Builder()
                             .set_video_frame_buffer(buffer)
                             .set_timestamp_rtp(static_cast<uint32_t>(i * 3000))
                             .build();
      std::vector<webrtc::VideoFrameType> types{i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                       : webrtc::VideoFrameType::kVideoFrameDelta};
      encoder->Encode(frame, &types);
    }
    encoder->Release();
    return source_.images.size() == static_cast<size_t>(frames);
  }

  double run() {
    Collect decodedSink;
    Collect encodedSink;
    const double start = ThreadCpuSeconds();
    auto decoder = webrtc::H264Decoder::Create();
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    settings.set_max_render_resolution({orvan::test::kPatternWidth, orvan::test::kPatternHeight});
    settings.set_number_of_cores(1);
    if (!decoder->Configure(settings)) return -1;
    decoder->RegisterDecodeCompleteCallback(&decodedSink);
    auto encoder = MakeEncoder(&encodedSink);
    if (!encoder) return -1;
    for (const auto& image : source_.images) {
      decodedSink.decoded.clear();
      decoder->Decode(image, false, 0);
      for (const auto& frame : decodedSink.decoded) {
        std::vector<webrtc::VideoFrameType> types{webrtc::VideoFrameType::kVideoFrameDelta};
        encoder->Encode(frame, &types);
      }
    }
    decoder->Release();
    encoder->Release();
    const double seconds = static_cast<double>(source_.images.size()) / kFps;
    return encodedSink.images.empty() ? -1 : (ThreadCpuSeconds() - start) / seconds;
  }

 private:
  Collect source_;
};

int Run(int rounds, int viewers, double seconds, const std::string& pacing) {
  webrtc::LogMessage::LogToDebug(webrtc::LS_NONE);
  orvan::test::TempDir dir;
  orvan::test::ChildProcess server;
  std::string error;
  if (!server.spawn({ORVAN_MEDIA, "--listen", "127.0.0.1:0", "--loopback-only", "--pacing", pacing},
                    dir.file("media.log"), &error)) {
    std::fprintf(stderr, "cannot start orvan-media: %s\n", error.c_str());
    return 1;
  }
  int port = 0;
  const std::string ready = "orvan-media: listening on http://127.0.0.1:";
  server.readLinesUntil(
      [&](const std::string& line) {
        if (line.rfind(ready, 0) != 0) return false;
        port = std::stoi(line.substr(ready.size()));
        return true;
      },
      10000);
  if (port == 0) return 1;

  orvan::internal::RtcStack stack;
  if (!stack.build(orvan::test::LoopbackH264StackOptions("bench"))) return 1;
  // The SDK player's shared stack, held for the whole run as an application
  // that plays more than once would hold it.
  orvan::internal::SetSharedRuntimesLoopbackOnly(true);
  const auto sdkStack = orvan::internal::AcquireRtcRuntime(orvan::AUDIO_SOURCE_MICROPHONE, "", true, false);
  if (!sdkStack) return 1;

  MediaTestPeer publisher(stack);
  publisher.addPatternTrack(kColour);
  if (publisher.negotiate(port, "/whip/live/bench").status != 201) return 1;
  std::vector<std::unique_ptr<MediaTestPeer>> players;
  for (int i = 0; i < viewers; ++i) {
    players.push_back(std::make_unique<MediaTestPeer>(stack));
    players.back()->addReceiveSlots(1);
    if (players.back()->negotiate(port, "/whep/live/bench").status != 201) return 1;
  }
  for (const auto& player : players) {
    if (!orvan::test::WaitUntil([&] { return player->slot(0).frames() > 30; }, std::chrono::seconds(20))) {
      std::fprintf(stderr, "a player received nothing\n");
      return 1;
    }
  }

  Transcoder transcoder;
  if (!transcoder.prepare(static_cast<int>(seconds * kFps))) {
    std::fprintf(stderr, "cannot encode the reference stream\n");
    return 1;
  }

  // A new player waits for the publisher's next key frame, which it asks for
  // through the server. The publisher serves at most one request per 300 ms
  // (libwebrtc's encoder feedback; the server spaces its own the same), so a
  // player started right after the other contender's would wait out that
  // contender's request: each starts a second after whatever ran before it.
  const auto WaitOutKeyFrameSpacing = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  std::vector<double> forwarding, transcoding, firstFrameMs, sdkFirstFrameMs;
  const bool ok = orvan::bench::RunInTurns(
      rounds, {[&](int round) {
                 const double before = orvan::test::CpuSeconds(server.pid());
                 std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                 const double cpu = orvan::test::CpuSeconds(server.pid()) - before;
                 forwarding.push_back(cpu / (seconds * viewers));
                 std::printf("round %d: server %.4f CPU s per forwarded stream-second\n", round + 1, forwarding.back());
                 return cpu >= 0;
               },
               [&](int round) {
                 const double cpu = transcoder.run();
                 transcoding.push_back(cpu);
                 std::printf("round %d: decode+encode %.4f CPU s per stream-second\n", round + 1, cpu);
                 return cpu > 0;
               },
               [&](int round) {
                 WaitOutKeyFrameSpacing();
                 MediaTestPeer player(stack);
                 player.addReceiveSlots(1);
                 const auto start = Clock::now();
                 if (player.negotiate(port, "/whep/live/bench").status != 201) return false;
                 if (!orvan::test::WaitUntil([&] { return player.slot(0).frames() > 0; }, std::chrono::seconds(10))) {
                   return false;
                 }
                 firstFrameMs.push_back(
                     std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                 std::printf("round %d: first frame after %.0f ms\n", round + 1, firstFrameMs.back());
                 player.end(port);
                 return true;
               },
               [&](int round) {
                 WaitOutKeyFrameSpacing();
                 orvan::internal::WhepPuller player;
                 if (!player.initialize(orvan::internal::WhepPullConfig{})) return false;
                 std::atomic<bool> shown{false};
                 player.setVideoFrameCallback([&](int, const std::shared_ptr<orvan::IVideoFrame>&, int) {
                   shown = true;
                 });
                 const auto start = Clock::now();
                 if (!player.startPull("http://127.0.0.1:" + std::to_string(port) + "/whep/live/bench")) return false;
                 if (!orvan::test::WaitUntil([&] { return shown.load(); }, std::chrono::seconds(10))) return false;
                 sdkFirstFrameMs.push_back(
                     std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                 std::printf("round %d: SDK player first frame after %.0f ms\n", round + 1, sdkFirstFrameMs.back());
                 player.release();
                 return true;
               }});
  if (!ok) {
    std::fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  using orvan::bench::Describe;
  using orvan::bench::SpreadOf;
  std::printf("server CPU per forwarded stream / decode+encode per stream: %s\n",
              Describe(SpreadOf(orvan::bench::Ratios(forwarding, transcoding)), 3).c_str());
  std::printf("WHEP offer to first frame, test peer, ms: %s\n", Describe(SpreadOf(firstFrameMs), 0).c_str());
  std::printf("WHEP startPull to first frame, SDK player, ms: %s\n", Describe(SpreadOf(sdkFirstFrameMs), 0).c_str());
  std::printf("SDK player first frame / test peer first frame: %s\n",
              Describe(SpreadOf(orvan::bench::Ratios(sdkFirstFrameMs, firstFrameMs)), 2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = orvan::bench::kDefaultRounds;
  int viewers = 4;
  double seconds = 4;
  std::string pacing = "burst";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--rounds") {
      rounds = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--viewers") {
      viewers = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--seconds") {
      seconds = std::atof(argv[++i]);
    } else if (i + 1 < argc && arg == "--pacing") {
      pacing = argv[++i];
    } else {
      std::fputs(kUsage, arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }
  if (rounds < 1 || viewers < 1 || seconds <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return Run(rounds, viewers, seconds, pacing);
}
