// orvan-media-bench: what the media server costs per forwarded stream, and
// how soon a WHEP player shows its first frame, measured in turns over
// several rounds (interleaved_runs.h).
// - Forwarding: the real orvan-media process forwards one publisher's
//   960x540 30 fps H.264 stream (about 2 Mbit/s) to N players for S seconds; its CPU time per
//   forwarded stream-second, against the reference: libwebrtc's H.264
//   decoder and OpenH264 encoder (what a transcoding server would run per
//   stream) on the same content, per stream-second. Median ratio with spread.
//   Each round also runs S seconds with one player left: the difference over
//   the other players is what each viewer costs beyond the publisher's side
//   (receiving, the relay), which the figure per forwarded stream shares out.
// - The engine mesh reference: the same size and frame rate in a ONE_TO_ONE
//   call between two SDK engines in processes of their own (engine_pair.h),
//   as a mesh of engines would carry the stream. Each round takes the CPU of
//   both processes over S seconds with both publishing video ("busy") and
//   with neither publishing ("base", the camera still running); (busy - base)
//   over two streams is what an engine pays per stream-second to encode,
//   send, receive and decode it (RTP, pacing, SRTP, jitter buffer, codecs).
//   Each stream's bitrate, frame rate and size are printed beside the
//   forwarded stream's, so a reader sees whether the streams are alike.
// - First frame: a new player's time from its offer to its first decoded
//   frame, median with spread: the SDK's WHEP player (WhepPuller, from
//   startPull) against the test peer's bare libwebrtc pull (the reference),
//   median ratio with spread. Each player starts a second after whatever
//   ran before it, so neither waits out the other's key-frame request.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/video/encoded_image.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "engine_pair.h"
#include "interleaved_runs.h"
#include "internal/webrtc_compat.h"
#include "media/base/codec.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc/rtc_runtime.h"
#include "rtc/rtc_stack.h"
#include "support/child_process.h"
#include "support/engine_host_process.h"
#include "support/process_stats.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/media_test_peer.h"
#include "wire/join_token.h"
#include "whep/whep_puller.h"

namespace {

using Json = nlohmann::json;
using orvan::test::EngineHostProcess;
using orvan::test::MediaTestPeer;
using orvan::test::PatternColour;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: orvan-media-bench [--rounds N] [--viewers N] [--seconds S] [--pacing burst|smooth]\n"
    "\n"
    "Forwards one 960x540 30 fps H.264 stream through orvan-media to N players\n"
    "(default 4) for S seconds (default 4) per round, N rounds (default 5), and\n"
    "again with one player left (what each player beyond it costs), and\n"
    "compares the server's CPU per forwarded stream with a decode and re-encode of\n"
    "the same content, and with what two SDK engines in a ONE_TO_ONE call at the\n"
    "same size and frame rate pay per stream to encode, send, receive and decode\n"
    "(CPU of both processes publishing video, less both not publishing); also\n"
    "times a new player's first frame, the SDK's WHEP player against a bare\n"
    "libwebrtc pull. --pacing is handed to orvan-media.\n";

constexpr int kFps = 30;
// What the publisher's libwebrtc sends of the pattern below (about 2 Mbit/s at
// 30 fps, as a 540p camera call would), and what the references run at.
constexpr int kStreamKbps = 2000;
// The engines' synthetic camera noise: enough content for their encoder to
// send all it is allowed.
constexpr int kMeshCameraNoise = 8;
// The engines' video cap: their rate control stays about a sixth below it, so
// this one carries the forwarded stream's 2 Mbit/s.
constexpr int kMeshMaxBitrateBps = 2'500'000;
// The engines' wait for their call, and their settling after a publishing
// switch (the encoder stops or restarts, the receivers drain).
constexpr auto kMeshWait = std::chrono::seconds(60);
constexpr auto kMeshSettle = std::chrono::seconds(2);
// The server's settling after players left.
constexpr auto kPlayersSettle = std::chrono::seconds(2);
// Beyond these, the engines' stream is not the forwarded one's kind.
constexpr double kAlikeBitrateFactor = 1.25;
constexpr double kAlikeFrameRateShare = 0.2;
const PatternColour kColour{150, 60, 200, /*textured=*/true};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU seconds process `pid` spends over the next `seconds`; negative when
// it is gone.
double CpuSecondsOver(pid_t pid, double seconds) {
  const double before = orvan::test::CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double after = orvan::test::CpuSeconds(pid);
  return before < 0 || after < 0 ? -1 : after - before;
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
  codec.startBitrate = kStreamKbps;
  codec.maxBitrate = 3000;
  codec.minBitrate = 100;
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
  if (encoder->InitEncode(&codec, settings) != WEBRTC_VIDEO_CODEC_OK) return nullptr;
  encoder->RegisterEncodeCompleteCallback(sink);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, kStreamKbps * 1000);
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

// What a video stream carried over a measurement: kbit/s, frames a second,
// size and codec.
struct StreamShape {
  double kbps = 0;
  double fps = 0;
  int width = 0;
  int height = 0;
  std::string codec;
};

// A host's video counters towards its one peer (the `stats` command), with
// the host's clock; ok false when it did not answer.
struct VideoCounters {
  bool ok = false;
  double ms = 0;
  double bytesSent = 0;
  double bytesReceived = 0;
  double framesDecoded = 0;
};

VideoCounters ReadCounters(EngineHostProcess& host, const std::string& peer) {
  const Json reply = host.request({{"cmd", "stats"}, {"peer", peer}});
  VideoCounters counters;
  if (!orvan::bench::ReplyOk(reply) || !reply.contains("stats")) return counters;
  const Json& stats = reply["stats"];
  counters.ok = true;
  counters.ms = reply.value("ms", 0.0);
  counters.bytesSent = stats.value("videoBytesSent", 0.0);
  counters.bytesReceived = stats.value("videoBytesReceived", 0.0);
  counters.framesDecoded = stats.value("framesDecoded", 0.0);
  return counters;
}

// The same stream carried between two SDK engines in a ONE_TO_ONE call: the
// reference an engine really pays, every stage of its call included.
class EngineMesh {
 public:
  EngineMesh() : pair_(ORVAN_SIGNAL_SERVER, ORVAN_ENGINE_HOST) {}

  // Starts both engines with a camera of the forwarded stream's size and
  // rate (no microphone), calls, waits for video both ways, then stops
  // publishing until measured. False with the reason on stderr.
  bool start() {
    if (!pair_.start("orvan-media-bench", orvan::test::kPatternWidth, orvan::test::kPatternHeight,
                     Json::object(), kFps, {{"noisy", true}, {"noiseAmplitude", kMeshCameraNoise}})) {
      return false;
    }
    const std::string channel = "media-bench-" + std::to_string(::getpid());
    for (EngineHostProcess* host : {&pair_.alice, &pair_.bob}) {
      const Json config = host->request({{"cmd", "encoderConfig"},
                                         {"width", orvan::test::kPatternWidth},
                                         {"height", orvan::test::kPatternHeight},
                                         {"fps", kFps},
                                         {"maxBitrate", kMeshMaxBitrateBps}});
      if (!orvan::bench::ReplyOk(config) || config.value("result", -1) != 0) {
        return fail(host->name() + " refused the encoder configuration: " + config.dump());
      }
      const Json reply = host->request({{"cmd", "join"},
                                        {"channel", channel},
                                        {"user", host->name()},
                                        {"token", pair_.server.mintToken("bench", channel, host->name())},
                                        {"callType", 0}});
      if (!orvan::bench::ReplyOk(reply) || host->waitFor(EngineHostProcess::is("joinSuccess"), kMeshWait).is_null()) {
        return fail(host->name() + " did not join the call");
      }
    }
    const bool flowing = orvan::test::WaitUntil(
        [&] {
          return ReadCounters(pair_.alice, "bob").framesDecoded > 30 &&
                 ReadCounters(pair_.bob, "alice").framesDecoded > 30;
        },
        kMeshWait);
    if (!flowing) return fail("the engines received no video from each other");
    return publish(false);
  }

  // One round: busy and base over `seconds` each, leaving both engines not
  // publishing. Fills the CPU seconds per stream-second and the busy stream's
  // shape (both directions averaged); false with the reason on stderr.
  bool measure(double seconds, double* cpuPerStreamSecond, StreamShape* shape) {
    double busy = 0;
    double base = 0;
    Window window;
    if (!publish(true) || !measureWindow(seconds, &busy, &window)) return false;
    if (window.received[0] <= 0 || window.received[1] <= 0) return fail("a busy engine received no video");
    *shape = window.shape;
    if (!publish(false) || !measureWindow(seconds, &base, &window)) return false;
    // A stopped track may still send black frames; that is not the base.
    if (window.sent[0] > 0 || window.sent[1] > 0) return fail("an engine kept sending video while not publishing");
    *cpuPerStreamSecond = (busy - base) / 2;
    return true;
  }

 private:
  // What both hosts did over one window, indexed alice, bob, and the shape
  // of what they received.
  struct Window {
    double sent[2] = {};
    double received[2] = {};
    StreamShape shape;
  };

  bool fail(const std::string& why) {
    std::fprintf(stderr, "orvan-media-bench: engine mesh: %s\n%s%s\n", why.c_str(), pair_.alice.logText().c_str(),
                 pair_.bob.logText().c_str());
    return false;
  }

  bool publish(bool video) {
    for (EngineHostProcess* host : {&pair_.alice, &pair_.bob}) {
      if (!orvan::bench::ReplyOk(host->request({{"cmd", "mediaOptions"}, {"publishVideo", video}}))) {
        return fail(host->name() + " refused publishVideo " + (video ? "true" : "false"));
      }
    }
    std::this_thread::sleep_for(kMeshSettle);
    return true;
  }

  // CPU seconds of both processes per second over `seconds`, and what they
  // sent and received; the counters are read outside the CPU window.
  bool measureWindow(double seconds, double* cpuPerSecond, Window* window) {
    EngineHostProcess* hosts[2] = {&pair_.alice, &pair_.bob};
    VideoCounters before[2] = {ReadCounters(pair_.alice, "bob"), ReadCounters(pair_.bob, "alice")};
    const auto start = Clock::now();
    const double cpuBefore = orvan::test::CpuSeconds(hosts[0]->pid()) + orvan::test::CpuSeconds(hosts[1]->pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpuAfter = orvan::test::CpuSeconds(hosts[0]->pid()) + orvan::test::CpuSeconds(hosts[1]->pid());
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    VideoCounters after[2] = {ReadCounters(pair_.alice, "bob"), ReadCounters(pair_.bob, "alice")};
    for (int i = 0; i < 2; ++i) {
      if (!before[i].ok || !after[i].ok) return fail(hosts[i]->name() + " gave no statistics");
      if (orvan::test::CpuSeconds(hosts[i]->pid()) < 0) return fail(hosts[i]->name() + " is gone");
    }
    *cpuPerSecond = (cpuAfter - cpuBefore) / wall;
    StreamShape& shape = window->shape;
    shape = StreamShape{};
    for (int i = 0; i < 2; ++i) {
      window->sent[i] = after[i].bytesSent - before[i].bytesSent;
      window->received[i] = after[i].bytesReceived - before[i].bytesReceived;
      const double hostSeconds = (after[i].ms - before[i].ms) / 1000;
      if (hostSeconds <= 0) return fail(hosts[i]->name() + "'s clock did not advance");
      shape.kbps += window->received[i] * 8 / 1000 / hostSeconds / 2;
      shape.fps += (after[i].framesDecoded - before[i].framesDecoded) / hostSeconds / 2;
    }
    const Json stats = pair_.alice.request({{"cmd", "engineStats"}, {"peer", "bob"}});
    const bool ok = orvan::bench::ReplyOk(stats);
    const Json local = ok ? stats.value("local", Json::object()) : Json::object();
    const Json remote = ok ? stats.value("remote", Json::object()) : Json::object();
    shape.width = remote.value("width", 0);
    shape.height = remote.value("height", 0);
    shape.codec = remote.value("videoCodec", "") + " (encoder " + local.value("codecImplementation", "") +
                  ", decoder " + remote.value("codecImplementation", "") + ")";
    return true;
  }

  orvan::bench::EnginePair pair_;
};

std::string DescribeShape(const StreamShape& shape) {
  char text[96];
  std::snprintf(text, sizeof text, "%.0f kbit/s, %.1f fps, %dx%d, ", shape.kbps, shape.fps, shape.width, shape.height);
  return text + shape.codec;
}

// Empty when the engines' stream is of the forwarded one's kind, else how it is not.
std::string Unlike(const StreamShape& forwarded, const StreamShape& mesh) {
  std::string differences;
  if (forwarded.width != mesh.width || forwarded.height != mesh.height) differences += " size;";
  if (std::abs(mesh.fps - forwarded.fps) > kAlikeFrameRateShare * forwarded.fps) differences += " frame rate;";
  if (mesh.kbps * kAlikeBitrateFactor < forwarded.kbps || mesh.kbps > kAlikeBitrateFactor * forwarded.kbps) {
    differences += " bitrate;";
  }
  return differences;
}

int Run(int rounds, int viewers, double seconds, const std::string& pacing) {
  webrtc::LogMessage::LogToDebug(webrtc::LS_NONE);
  orvan::test::TempDir dir;
  orvan::test::ChildProcess server;
  std::string error;
  // The publisher shows a token signed with the server's key, as any would.
  const std::string tokenKey = "media-bench-token-key-5d0b7a913e62";
  const std::string keyFile = dir.write("token.key", tokenKey + "\n");
  if (!server.spawn({ORVAN_MEDIA, "--listen", "127.0.0.1:0", "--loopback-only", "--pacing", pacing,
                     "--token-key-file", keyFile},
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
  publisher.setBearerToken(orvan::wire::MintJoinToken(
      {"bench", "bench", "publisher", orvan::wire::UnixSecondsNow() + 24 * 3600, true}, tokenKey));
  if (publisher.negotiate(port, "/whip/live/bench").status != 201) return 1;
  std::vector<std::unique_ptr<MediaTestPeer>> players;
  // Brings the players up to `count`, each receiving.
  const auto playersUpTo = [&](int count) {
    while (static_cast<int>(players.size()) < count) {
      players.push_back(std::make_unique<MediaTestPeer>(stack));
      players.back()->addReceiveSlots(1);
      if (players.back()->negotiate(port, "/whep/live/bench").status != 201) return false;
    }
    for (const auto& player : players) {
      const int frames = player->slot(0).frames();
      if (!orvan::test::WaitUntil([&] { return player->slot(0).frames() > frames + 30; }, std::chrono::seconds(20))) {
        std::fprintf(stderr, "a player received nothing\n");
        return false;
      }
    }
    return true;
  };
  if (!playersUpTo(viewers)) return 1;

  Transcoder transcoder;
  if (!transcoder.prepare(static_cast<int>(seconds * kFps))) {
    std::fprintf(stderr, "cannot encode the reference stream\n");
    return 1;
  }
  EngineMesh mesh;
  if (!mesh.start()) return 1;

  // A new player waits for the publisher's next key frame, which it asks for
  // through the server. The publisher serves at most one request per 300 ms
  // (libwebrtc's encoder feedback; the server spaces its own the same), so a
  // player started right after the other contender's would wait out that
  // contender's request: each starts a second after whatever ran before it.
  const auto WaitOutKeyFrameSpacing = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  std::vector<double> forwarding, perViewer, transcoding, meshing, firstFrameMs, sdkFirstFrameMs;
  std::vector<double> forwardedKbps, meshKbps, forwardedFps, meshFps;
  StreamShape forwardedShape;
  StreamShape meshShape;
  const bool ok = orvan::bench::RunInTurns(
      rounds, {[&](int round) {
                 // One player's stream, read outside the server's CPU window.
                 MediaTestPeer& sample = *players.front();
                 const double bytesBefore = static_cast<double>(sample.videoBytesReceived());
                 const int framesBefore = sample.slot(0).frames();
                 const auto start = Clock::now();
                 const double before = orvan::test::CpuSeconds(server.pid());
                 std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                 const double cpu = orvan::test::CpuSeconds(server.pid()) - before;
                 const double wall = std::chrono::duration<double>(Clock::now() - start).count();
                 forwardedShape.kbps =
                     (static_cast<double>(sample.videoBytesReceived()) - bytesBefore) * 8 / 1000 / wall;
                 forwardedShape.fps = (sample.slot(0).frames() - framesBefore) / wall;
                 forwardedShape.width = sample.slot(0).width();
                 forwardedShape.height = sample.slot(0).height();
                 forwardedShape.codec = "H264 (the test publisher's OpenH264)";
                 forwardedKbps.push_back(forwardedShape.kbps);
                 forwardedFps.push_back(forwardedShape.fps);
                 forwarding.push_back(cpu / (seconds * viewers));
                 std::printf("round %d: server %.4f CPU s per forwarded stream-second (%.0f kbit/s)\n", round + 1,
                             forwarding.back(), forwardedShape.kbps);
                 if (cpu < 0 || viewers < 2) return cpu >= 0;
                 // The same with one player: the difference is what the
                 // other players cost, the publisher's side left out.
                 while (players.size() > 1) {
                   players.back()->end(port);
                   players.pop_back();
                 }
                 std::this_thread::sleep_for(kPlayersSettle);
                 const double alone = CpuSecondsOver(server.pid(), seconds);
                 perViewer.push_back((cpu - alone) / (seconds * (viewers - 1)));
                 std::printf("round %d: server %.4f CPU s per stream-second for each player beyond one\n", round + 1,
                             perViewer.back());
                 WaitOutKeyFrameSpacing();
                 return alone >= 0 && playersUpTo(viewers);
               },
               [&](int round) {
                 double cpu = 0;
                 if (!mesh.measure(seconds, &cpu, &meshShape)) return false;
                 meshing.push_back(cpu);
                 meshKbps.push_back(meshShape.kbps);
                 meshFps.push_back(meshShape.fps);
                 std::printf("round %d: engine mesh decode+encode %.4f CPU s per stream-second (%.0f kbit/s)\n",
                             round + 1, cpu, meshShape.kbps);
                 return true;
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
  std::printf("forwarded stream, last round: %s; kbit/s %s; fps %s\n", DescribeShape(forwardedShape).c_str(),
              Describe(SpreadOf(forwardedKbps), 0).c_str(), Describe(SpreadOf(forwardedFps), 1).c_str());
  std::printf("engine mesh stream, last round: %s; kbit/s %s; fps %s\n", DescribeShape(meshShape).c_str(),
              Describe(SpreadOf(meshKbps), 0).c_str(), Describe(SpreadOf(meshFps), 1).c_str());
  if (std::abs(forwardedShape.fps - kFps) > kAlikeFrameRateShare * kFps) {
    // The publisher's encoder skipped frames to hold its bitrate; the
    // reference above still decodes and encodes every frame.
    std::printf("note: the forwarded stream carries %.1f fps, not %d\n", forwardedShape.fps, kFps);
  }
  const std::string unlike = Unlike(forwardedShape, meshShape);
  if (!unlike.empty()) {
    std::printf("note: the engine mesh stream is unlike the forwarded one in%s read its ratio with care\n",
                unlike.c_str());
  }
  std::printf("server CPU per forwarded stream / engine mesh decode+encode per stream: %s\n",
              Describe(SpreadOf(orvan::bench::Ratios(forwarding, meshing)), 3).c_str());
  if (!perViewer.empty()) {
    std::printf("server CPU per player beyond the first / engine mesh decode+encode per stream: %s\n",
                Describe(SpreadOf(orvan::bench::Ratios(perViewer, meshing)), 3).c_str());
  }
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
