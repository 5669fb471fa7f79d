// The WHIP publisher against a real orvan-media process on 127.0.0.1: a
// painted pattern published from this process reaches a WHEP player; the
// offer's retries reach a server restarted meanwhile; refusals and broken
// answers end in FAILED with the publisher's errors; a stop deletes the
// resource; a server that never sees our candidates (and takes no trickle)
// still gets the stream.
#include "whip/whip_pusher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <strings.h>

#include "../tools/media_test_peer.h"
#include "../tools/media_server_process.h"
#include "api/video/i420_buffer.h"
#include "internal/webrtc_compat.h"
#include "platform/i420_buffer_video_frame.h"
#include "rtc/audio_devices.h"
#include "rtc/rtc_runtime.h"
#include "rtc/rtc_stack.h"
#include "rtc_base/time_utils.h"
#include "scripted_http_server.h"
#include "streaming/video_source.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "internal/internal_config.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using internal::WhipPushError;
using internal::WhipPushReport;
using internal::WhipPusher;

constexpr auto kMediaWait = std::chrono::seconds(20);
const PatternColour kColour{150, 60, 200};

// What the publisher reported, in order. Free-threaded.
class RecordingListener : public internal::IWhipPusherListener {
 public:
  void onStateUpdate(WhipPushReport state, const std::string& message,
                     const std::map<std::string, std::string>& extra) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back({state, message, extra});
  }
  void onError(const WhipPushError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
  }
  bool reached(WhipPushReport state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& seen : states_) {
      if (seen.state == state) return true;
    }
    return false;
  }
  int times(WhipPushReport state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(states_.begin(), states_.end(),
                                          [state](const Seen& seen) { return seen.state == state; }));
  }
  std::string messageOf(WhipPushReport state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& seen : states_) {
      if (seen.state == state) return seen.message;
    }
    return {};
  }
  std::map<std::string, std::string> extraOf(WhipPushReport state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& seen : states_) {
      if (seen.state == state) return seen.extra;
    }
    return {};
  }
  std::vector<std::string> errorMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> messages;
    for (const auto& error : errors_) messages.push_back(error.message);
    return messages;
  }

 private:
  struct Seen {
    WhipPushReport state;
    std::string message;
    std::map<std::string, std::string> extra;
  };
  mutable std::mutex mutex_;
  std::vector<Seen> states_;
  std::vector<WhipPushError> errors_;
};

// Paints numbered frames into the publisher at 30 fps until destroyed.
class PatternFeeder {
 public:
  explicit PatternFeeder(WhipPusher& pusher) : pusher_(pusher), thread_([this] { run(); }) {}
  ~PatternFeeder() {
    stop_ = true;
    thread_.join();
  }
  int painted() const { return painted_.load(); }

 private:
  void run() {
    while (!stop_) {
      auto buffer = webrtc::I420Buffer::Create(kPatternWidth, kPatternHeight);
      const int number = painted_.load() + 1;
      PaintPattern(*buffer, kColour, number);
      pusher_.pushExternalFrame(CreateI420BufferVideoFrame(buffer, rtc::TimeNanos(), 0));
      painted_ = number;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }

  WhipPusher& pusher_;
  std::atomic<bool> stop_{false};
  std::atomic<int> painted_{0};
  std::thread thread_;
};

internal::WhipPublishConfig TestConfig() {
  internal::WhipPublishConfig config;
  config.width = kPatternWidth;
  config.height = kPatternHeight;
  config.fps = 30;
  config.publishAudio = true;
  // What orvan-media asks of a publisher (other servers here ignore it).
  config.bearerToken = MediaServer::token();
  return config;
}

class WhipPublisherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { internal::SetSharedRuntimesLoopbackOnly(true); }

  void SetUp() override {
    webrtc::LogMessage::LogToDebug(webrtc::LS_NONE);
    ASSERT_TRUE(playerStack_.build(LoopbackH264StackOptions("test")));
    pusher_.setListener(&listener_);
    ASSERT_TRUE(pusher_.initialize(TestConfig()));
  }

  void TearDown() override { pusher_.release(); }

  std::unique_ptr<MediaTestPeer> player(int port, const std::string& stream) {
    auto peer = std::make_unique<MediaTestPeer>(playerStack_);
    peer->addReceiveSlots(1);
    const RawAnswer answer = peer->negotiate(port, "/whep/live/" + stream);
    EXPECT_EQ(answer.status, 201) << answer.head << answer.body;
    return peer;
  }

  bool listed(const MediaServer& server, const std::string& stream) {
    const nlohmann::json streams = server.streams();
    if (!streams.contains("streams")) return false;
    for (const auto& entry : streams["streams"]) {
      if (entry.value("stream", "") == stream) return true;
    }
    return false;
  }

  internal::RtcStack playerStack_;
  RecordingListener listener_;
  WhipPusher pusher_;
};

TEST_F(WhipPublisherTest, PaintedFramesReachAWhepPlayerAndStopDeletesTheResource) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  PatternFeeder feeder(pusher_);
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/cam1")));
  EXPECT_TRUE(listener_.reached(WhipPushReport::kConnecting));
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kStreaming); }, kMediaWait))
      << server.log();
  EXPECT_EQ(listener_.extraOf(WhipPushReport::kStreaming).at("protocol"), "whip");
  EXPECT_EQ(pusher_.lastWhipHttpStatus(), 201);
  ASSERT_TRUE(WaitUntil([&] { return listed(server, "cam1"); }, kMediaWait)) << server.streams().dump();

  auto viewer = player(server.port(), "cam1");
  const FrameTally& frames = viewer->slot(0);
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 30; }, kMediaWait)) << server.log();
  // The frame numbers painted here, read back in order and in colour.
  const int first = frames.lastCode();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 40; }, kMediaWait));
  EXPECT_GT(frames.lastCode(), first);
  EXPECT_LE(frames.lastCode(), feeder.painted());
  EXPECT_TRUE(SameColour(frames.lastColour(), kColour));
  EXPECT_GT(pusher_.forwardedFrames(), 30);
  // Sender statistics follow the frames (asked for at most every 2 s).
  ASSERT_TRUE(WaitUntil(
      [&] {
        pusher_.requestStats();
        const internal::WhipPushStats stats = pusher_.getStats();
        return stats.videoBytesSent > 0 && stats.videoCodec == "H264" && stats.width == kPatternWidth &&
               !stats.mediaRemoteIP.empty();
      },
      kMediaWait))
      << pusher_.getStats().videoBytesSent << " " << pusher_.getStats().videoCodec << " " << pusher_.getStats().width
      << " " << pusher_.getStats().mediaRemoteIP << "|" << pusher_.getStats().mediaTransport;;

  pusher_.stopPush();
  EXPECT_TRUE(listener_.reached(WhipPushReport::kStopped));
  EXPECT_FALSE(pusher_.isStreaming());
  EXPECT_FALSE(pusher_.hasLiveSession());
  EXPECT_FALSE(listed(server, "cam1")) << server.streams().dump();
  EXPECT_TRUE(listener_.errorMessages().empty());
}

TEST_F(WhipPublisherTest, OfferRetryReachesAServerRestartedMeanwhile) {
  MediaServer server;
  const int port = server.port();
  ASSERT_GT(port, 0);
  server.stop();
  PatternFeeder feeder(pusher_);
  // The first attempt is refused; the server is back before the retries
  // (500 ms, then 1000 ms) run out.
  ASSERT_TRUE(pusher_.startPush("http://127.0.0.1:" + std::to_string(port) + "/whip/live/cam2"));
  server.start(port);
  ASSERT_EQ(server.port(), port);
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kStreaming); }, kMediaWait))
      << server.log() << " errors: " << listener_.errorMessages().size();
  EXPECT_TRUE(listener_.errorMessages().empty());
  ASSERT_TRUE(WaitUntil([&] { return listed(server, "cam2"); }, kMediaWait));
  pusher_.stopPush();
  EXPECT_FALSE(listed(server, "cam2"));
}

struct RefusalCase {
  const char* name;
  ScriptedReply reply;
  const char* failure;
  int attempts;
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }

class WhipRefusalTable : public WhipPublisherTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WhipRefusalTable, EndsInFailedWithTheReason) {
  const RefusalCase& row = GetParam();
  ScriptedHttpServer server({row.reply, {200, ""}});
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/cam3")));
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kFailed); }, kMediaWait));
  EXPECT_EQ(listener_.messageOf(WhipPushReport::kFailed), row.failure);
  EXPECT_EQ(listener_.errorMessages(), std::vector<std::string>{row.failure});
  EXPECT_FALSE(pusher_.isStreaming());
  // The session stays until the owner stops it.
  EXPECT_TRUE(pusher_.hasLiveSession());
  pusher_.stopPush();
  EXPECT_TRUE(listener_.reached(WhipPushReport::kStopped));
  const auto requests = server.requests();
  int posts = 0;
  for (const auto& request : requests) posts += request.method == "POST" ? 1 : 0;
  EXPECT_EQ(posts, row.attempts);
}

INSTANTIATE_TEST_SUITE_P(
    Whip, WhipRefusalTable,
    ::testing::Values(RefusalCase{"NotFound", {404, "no such app"}, "WHIP negotiation failed", 1},
                      RefusalCase{"TooLarge", {413, ""}, "WHIP negotiation failed", 1},
                      RefusalCase{"MalformedAnswer", {201, "this is not SDP"}, "Invalid SDP answer from server", 1},
                      RefusalCase{"JsonWithoutAnswer", {201, R"({"code":-1,"msg":"busy"})"},
                                  "WHIP negotiation failed", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WhipPublisherTest, RefusedConnectionEndsInFailedAfterTheRetries) {
  int port = 0;
  { ScriptedHttpServer gone({{201, ""}}); port = gone.port(); }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pusher_.startPush("http://127.0.0.1:" + std::to_string(port) + "/whip/live/cam4"));
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kFailed); }, kMediaWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(listener_.errorMessages(), std::vector<std::string>{"WHIP negotiation failed"});
}

TEST_F(WhipPublisherTest, ReleaseAfterAFailureStillDeletesTheResource) {
  ScriptedHttpServer server({{201, "garbage", "Location: /whip/resource/7\r\n"}, {200, ""}});
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/cam5")));
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kFailed); }, kMediaWait));
  pusher_.release();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/whip/resource/7");
}

TEST_F(WhipPublisherTest, HttpsServerIsTrustedOnlyThroughTheConfiguredAuthority) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  const IssuedCertificate certificate = ca.issue("media", "IP:127.0.0.1");
  ASSERT_FALSE(certificate.certFile.empty()) << ca.error();
  MediaServer server(0, {"--tls-cert", certificate.certFile, "--tls-key", certificate.keyFile});
  ASSERT_GT(server.port(), 0) << server.log();
  PatternFeeder feeder(pusher_);

  // An authority the system does not know: refused, nothing published.
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/tls")));
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kFailed); }, kMediaWait));
  EXPECT_EQ(listener_.errorMessages(), std::vector<std::string>{"WHIP negotiation failed"});
  EXPECT_EQ(pusher_.lastWhipHttpStatus(), 0);
  pusher_.stopPush();

  // Trusted through the internal configuration.
  TempDir dir;
  const nlohmann::json config = {{"http", {{"ca_file", ca.caFile()}}}};
  internal::InternalConfig::instance().setConfigPath(dir.write("orvan_sdk_internal.json", config.dump()));
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/tls")));
  const bool streaming = WaitUntil([&] { return listener_.reached(WhipPushReport::kStreaming); }, kMediaWait);
  internal::InternalConfig::instance().setConfigPath("");
  ASSERT_TRUE(streaming) << server.log();
  EXPECT_EQ(pusher_.lastWhipHttpStatus(), 201);
}

TEST_F(WhipPublisherTest, StopDuringTheRetryWaitEndsTheOfferWithoutAFailure) {
  ScriptedHttpServer server({{503, ""}});
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/cam6")));
  ASSERT_TRUE(WaitUntil([&] { return !server.requests().empty(); }, kMediaWait));
  pusher_.stopPush();
  // Past both retry waits: no further attempt was made.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  EXPECT_TRUE(listener_.reached(WhipPushReport::kStopped));
  EXPECT_FALSE(listener_.reached(WhipPushReport::kFailed));
  EXPECT_TRUE(listener_.errorMessages().empty());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(pusher_.lastWhipHttpStatus(), 503);
}

// A video source that paints numbered frames on its own thread while started.
class PaintingSource : public IVideoSource {
 public:
  ~PaintingSource() override { stop(); }
  int32_t initialize(const VideoSourceConfig&) override { return 0; }
  void release() override { stop(); }
  bool isInitialized() const override { return true; }
  int32_t start() override {
    if (running_.exchange(true)) return 0;
    ++starts_;
    thread_ = std::thread([this] {
      for (int number = 1; running_; ++number) {
        auto buffer = webrtc::I420Buffer::Create(kPatternWidth, kPatternHeight);
        PaintPattern(*buffer, kColour, number);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (callback_) callback_(CreateI420BufferVideoFrame(buffer, rtc::TimeNanos(), 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
    return 0;
  }
  int32_t stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  int32_t pause() override { return stop(); }
  int32_t resume() override { return start(); }
  bool isRunning() const override { return running_; }
  VideoSourceType getType() const override { return VIDEO_SOURCE_SCREEN; }
  VideoSourceState getState() const override { return running_ ? VIDEO_SOURCE_RUNNING : VIDEO_SOURCE_INITIALIZED; }
  VideoSourceConfig getConfig() const override { return {}; }
  int32_t updateConfig(const VideoSourceConfig&) override { return 0; }
  int32_t getWidth() const override { return kPatternWidth; }
  int32_t getHeight() const override { return kPatternHeight; }
  int32_t getFps() const override { return 30; }
  void setFrameCallback(FrameCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  void setErrorCallback(ErrorCallback) override {}
  void setStateCallback(StateCallback) override {}

  bool attached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(callback_);
  }
  int starts() const { return starts_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<int> starts_{0};
  mutable std::mutex mutex_;
  FrameCallback callback_;
  std::thread thread_;
};

TEST_F(WhipPublisherTest, AnAttachedVideoSourceIsStartedAndPublished) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  PaintingSource source;
  pusher_.setExternalVideoSource(&source);
  EXPECT_FALSE(source.isRunning());  // nothing to publish yet
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/screen")));
  EXPECT_EQ(source.starts(), 1);
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kStreaming); }, kMediaWait));
  auto viewer = player(server.port(), "screen");
  ASSERT_TRUE(WaitUntil([&] { return viewer->slot(0).codedFrames() >= 20; }, kMediaWait)) << server.log();
  EXPECT_TRUE(SameColour(viewer->slot(0).lastColour(), kColour));

  pusher_.setExternalVideoSource(nullptr);
  EXPECT_FALSE(source.attached());
  pusher_.stopPush();
}

// A WHIP server that takes no trickled candidates (PATCH answered 405) and
// reads none from the offer: here a front that strips every candidate from the
// offer before orvan-media sees it. The publisher, whose offer goes out with
// whatever was gathered by then, must still connect: the server learns its
// address from the checks it sends.
TEST_F(WhipPublisherTest, AServerThatNeverSeesOurCandidatesStillGetsTheStream) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  std::atomic<int> stripped{0};
  std::atomic<int> patches{0};
  ScriptedHttpServer front([&](const SeenRequest& request) -> ScriptedReply {
    if (request.method == "PATCH") {
      ++patches;
      return {405, ""};
    }
    std::string body;
    std::istringstream lines(request.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("a=candidate:", 0) == 0) {
        ++stripped;
        continue;
      }
      body += line + "\n";
    }
    const RawAnswer answer = RawExchange(
        server.port(), request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Authorization: Bearer " + MediaServer::token() + "\r\n" +
                           "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
    const std::string location = answer.header("Location");
    return {answer.status, answer.body, location.empty() ? "" : "Location: " + location + "\r\n"};
  });
  PatternFeeder feeder(pusher_);
  ASSERT_TRUE(pusher_.startPush(front.url("/whip/live/bare")));
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kStreaming); }, kMediaWait))
      << server.log();
  auto viewer = player(server.port(), "bare");
  ASSERT_TRUE(WaitUntil([&] { return viewer->slot(0).codedFrames() >= 20; }, kMediaWait)) << server.log();
  EXPECT_TRUE(SameColour(viewer->slot(0).lastColour(), kColour));
  EXPECT_EQ(patches.load(), 0);
  pusher_.stopPush();
  EXPECT_FALSE(listed(server, "bare")) << server.streams().dump();
  RecordProperty("strippedCandidates", stripped.load());
}

// A publish with a low stream, live on orvan-media, with its encodings
// configured (the remote description is set).
class WhipSendersTest : public WhipPublisherTest {
 protected:
  static internal::WhipPublishConfig LowStreamConfig(bool enabled, bool reserved) {
    internal::WhipPublishConfig config = TestConfig();
    config.videoBitrate = 1'200'000;
    config.minVideoBitrateKbps = 300;
    config.lowStream = enabled;
    config.lowStreamReserved = reserved;
    config.lowBitrate = 150'000;
    config.lowMinBitrateKbps = 40;
    config.lowFps = 15;
    return config;
  }

  // Re-initialised with `config`, published and streaming.
  void publish(const internal::WhipPublishConfig& config, const std::string& stream) {
    pusher_.release();  // which forgets the listener
    pusher_.setListener(&listener_);
    ASSERT_TRUE(pusher_.initialize(config));
    ASSERT_GT(server_.port(), 0);
    ASSERT_TRUE(pusher_.startPush(server_.url("/whip/live/" + stream)));
    ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kStreaming); }, kMediaWait))
        << server_.log();
    ASSERT_TRUE(WaitUntil([&] { return pusher_.sendersSnapshot().bweMaxBps > 0; }, kMediaWait));
  }

  MediaServer server_;
};

TEST_F(WhipSendersTest, EncodingsAndBandwidthBoundsFollowTheConfigurationAndBitrateChanges) {
  publish(LowStreamConfig(true, false), "bounds");
  internal::WhipSendersSnapshot s = pusher_.sendersSnapshot();
  // The audio sender's initial encoding.
  EXPECT_EQ(s.audio.maxBitrateBps, 131072);
  EXPECT_EQ(s.audio.minBitrateBps, 1024);
  EXPECT_EQ(s.audio.maxFramerate, 200);
  EXPECT_EQ(s.video.maxBitrateBps, 1'200'000);
  EXPECT_EQ(s.video.minBitrateBps, 300'000);
  EXPECT_EQ(s.video.maxFramerate, 30);
  EXPECT_TRUE(s.low.active);
  EXPECT_EQ(s.low.maxBitrateBps, 150'000);
  EXPECT_EQ(s.low.minBitrateBps, 40'000);
  EXPECT_EQ(s.low.maxFramerate, 15);
  // The estimation may use the main and the low stream together.
  EXPECT_EQ(s.bweMaxBps, 1'350'000);
  EXPECT_EQ(s.bweMinBps, 300'000);

  pusher_.setVideoBitrate(250);
  s = pusher_.sendersSnapshot();
  EXPECT_EQ(s.video.maxBitrateBps, 250'000);
  EXPECT_EQ(s.video.minBitrateBps, 250'000);  // never above the maximum
  EXPECT_EQ(s.bweMaxBps, 400'000);
  EXPECT_EQ(s.bweMinBps, 250'000);

  pusher_.setVideoBitrate(0);  // nothing
  EXPECT_EQ(pusher_.sendersSnapshot().bweMaxBps, 400'000);

  // A configuration update that changes only the low stream.
  internal::WhipPublishConfig update = LowStreamConfig(true, false);
  update.videoBitrate = 250'000;
  update.lowBitrate = 200'000;
  update.fps = 15;
  pusher_.updateConfig(update);
  s = pusher_.sendersSnapshot();
  EXPECT_EQ(s.low.maxBitrateBps, 200'000);
  EXPECT_EQ(s.bweMaxBps, 450'000);
  EXPECT_EQ(s.video.maxFramerate, 15);
  EXPECT_EQ(s.video.maxBitrateBps, 250'000);  // the bitrate branch was not taken
  pusher_.stopPush();
}

TEST_F(WhipSendersTest, ClosedGateStopsEverySenderAndReopeningAsksForKeyFrames) {
  PatternFeeder feeder(pusher_);
  publish(LowStreamConfig(true, false), "gate");
  auto viewer = player(server_.port(), "gate");
  const FrameTally& frames = viewer->slot(0);
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 10; }, kMediaWait)) << server_.log();
  ASSERT_TRUE(WaitUntil([&] { return pusher_.sendersSnapshot().lowFrames >= 5; }, kMediaWait));

  pusher_.setSendGateOpen(false);
  internal::WhipSendersSnapshot s = pusher_.sendersSnapshot();
  EXPECT_FALSE(s.audio.active);
  EXPECT_FALSE(s.video.active);
  EXPECT_FALSE(s.low.active);
  // Frames in flight drain; then nothing more arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int stalled = frames.codedFrames();
  const int64_t lowStalled = pusher_.sendersSnapshot().lowFrames;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(frames.codedFrames(), stalled + 1);
  EXPECT_EQ(pusher_.sendersSnapshot().lowFrames, lowStalled);

  const int keyFramesBefore = s.videoKeyFrameRequests;
  const int lowKeyFramesBefore = s.lowKeyFrameRequests;
  pusher_.setSendGateOpen(true);
  s = pusher_.sendersSnapshot();
  EXPECT_TRUE(s.audio.active);
  EXPECT_TRUE(s.video.active);
  EXPECT_TRUE(s.low.active);
  EXPECT_EQ(s.videoKeyFrameRequests, keyFramesBefore + 1);
  EXPECT_EQ(s.lowKeyFrameRequests, lowKeyFramesBefore + 1);
  // The same picture goes on without a new negotiation.
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= stalled + 10; }, kMediaWait)) << server_.log();
  EXPECT_TRUE(SameColour(frames.lastColour(), kColour));
  EXPECT_EQ(pusher_.lastWhipHttpStatus(), 201);
  pusher_.stopPush();
}

TEST_F(WhipSendersTest, ReservedLowStreamIsNegotiatedButIdle) {
  PatternFeeder feeder(pusher_);
  publish(LowStreamConfig(false, true), "reserved");
  ASSERT_TRUE(WaitUntil([&] { return pusher_.forwardedFrames() >= 10; }, kMediaWait));
  const internal::WhipSendersSnapshot s = pusher_.sendersSnapshot();
  EXPECT_TRUE(s.low.present);
  EXPECT_FALSE(s.low.active);
  EXPECT_TRUE(s.video.active);
  EXPECT_EQ(s.bweMaxBps, 1'200'000);  // no share for an idle low stream
  EXPECT_EQ(s.lowFrames, 0);
  pusher_.setSendGateOpen(false);
  pusher_.setSendGateOpen(true);
  EXPECT_FALSE(pusher_.sendersSnapshot().low.active);
  EXPECT_EQ(pusher_.sendersSnapshot().lowKeyFrameRequests, 0);
  // A screen attached during the publish puts both sources in screen mode.
  EXPECT_FALSE(pusher_.sendersSnapshot().low.screencast);
  PaintingSource screen;
  pusher_.setExternalVideoSource(&screen);
  EXPECT_TRUE(pusher_.sendersSnapshot().video.screencast);
  EXPECT_TRUE(pusher_.sendersSnapshot().low.screencast);
  pusher_.setExternalVideoSource(nullptr);
  pusher_.stopPush();
}

TEST_F(WhipSendersTest, DetachedVideoKeepsAudioAndReattachingAsksForKeyFrames) {
  publish(LowStreamConfig(true, false), "detach");
  pusher_.setVideoSendingEnabled(false);
  internal::WhipSendersSnapshot s = pusher_.sendersSnapshot();
  EXPECT_TRUE(s.audio.trackAttached);
  EXPECT_FALSE(s.video.trackAttached);
  EXPECT_FALSE(s.low.trackAttached);
  const int before = s.videoKeyFrameRequests;
  pusher_.setVideoSendingEnabled(true);
  s = pusher_.sendersSnapshot();
  EXPECT_TRUE(s.video.trackAttached);
  EXPECT_TRUE(s.low.trackAttached);
  EXPECT_EQ(s.videoKeyFrameRequests, before + 1);
  pusher_.stopPush();
}

TEST_F(WhipSendersTest, CapturedAudioIsSentWithoutTheFourProcessingSteps) {
  publish(TestConfig(), "unprocessed");
  const internal::WhipSendersSnapshot s = pusher_.sendersSnapshot();
  ASSERT_TRUE(s.audio.present);
  EXPECT_FALSE(s.echoCancellation);
  EXPECT_FALSE(s.autoGainControl);
  EXPECT_FALSE(s.noiseSuppression);
  EXPECT_FALSE(s.highpassFilter);
  EXPECT_FALSE(s.low.present);
  pusher_.stopPush();
}

// The codec the offer lists first on its audio line.
std::string FirstAudioCodec(const std::string& sdp) {
  const size_t line = sdp.find("m=audio ");
  if (line == std::string::npos) return {};
  const std::string mline = sdp.substr(line, sdp.find('\n', line) - line);
  std::istringstream words(mline);
  std::string word, payload;
  for (int i = 0; i < 4 && words >> word; ++i) payload = word;
  const std::string key = "a=rtpmap:" + payload + " ";
  const size_t map = sdp.find(key, line);
  if (map == std::string::npos) return {};
  const size_t start = map + key.size();
  std::string name = sdp.substr(start, sdp.find('/', start) - start);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

TEST_F(WhipPublisherTest, PreferredAudioCodecLeadsTheOffer) {
  struct Case {
    const char* configured;  // nullptr: the key is absent
    const char* first;
  };
  const Case cases[] = {{nullptr, "opus"}, {"G722", "g722"}, {"pcmu", "pcmu"}, {"default", "opus"},
                        {"", "opus"},      {"aac", "opus"}};  // no AAC in the sender caps: order kept
  for (const Case& c : cases) {
    TempDir dir;
    nlohmann::json config = nlohmann::json::object();
    if (c.configured != nullptr) config["audio"] = {{"preferred_codec", c.configured}};
    internal::InternalConfig::instance().setConfigPath(dir.write("orvan_sdk_internal.json", config.dump()));
    ScriptedHttpServer server({{404, ""}});
    ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/codec")));
    const bool offered = WaitUntil([&] { return !server.requests().empty(); }, kMediaWait);
    internal::InternalConfig::instance().setConfigPath("");
    ASSERT_TRUE(offered);
    EXPECT_EQ(FirstAudioCodec(server.requests()[0].body), c.first)
        << (c.configured ? c.configured : "(absent)");
    pusher_.stopPush();
  }
}

// The capture settings the runtime's audio device module was handed.
class RecordingAudioControls : public internal::ISdkAudioControls {
 public:
  void applyAudioConfig(AudioSourceType sourceType, const std::string& microphoneId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("source " + std::to_string(static_cast<int>(sourceType)) + " " + microphoneId);
  }
  void setMicrophoneDeviceId(const std::string& microphoneId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("microphone " + microphoneId);
  }
  void setMicrophoneEnabled(bool) override {}
  void setDesktopAudioEnabled(bool) override {}
  void setMicrophoneMuted(bool) override {}
  bool hasPlayout() const override { return false; }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(WhipPublisherTest, AudioSourceAndMicrophoneChangesReachTheAudioDeviceModule) {
  pusher_.release();
  auto controls = std::make_shared<RecordingAudioControls>();
  internal::SetSharedRuntimesAudioDevices([controls](int32_t scene, AudioSourceType type, const std::string& id) {
    internal::SdkAudioDevice device = internal::CreateSdkAudioDevice(scene, type, id);
    device.controls = controls;
    return device;
  });
  internal::WhipPublishConfig config = TestConfig();
  // A scene no other test of this process holds a runtime of.
  config.liveAudioScene = false;
  const bool initialized = pusher_.initialize(config);
  internal::SetSharedRuntimesAudioDevices({});
  ASSERT_TRUE(initialized);
  const size_t mark = controls->calls().size();

  config.audioSourceType = AUDIO_SOURCE_LOOPBACK;
  pusher_.updateConfig(config);
  config.recordingDeviceId = "mic-2";
  pusher_.updateConfig(config);
  pusher_.updateConfig(config);  // nothing changed: nothing handed on
  const std::vector<std::string> calls = controls->calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(mark), calls.end()),
            (std::vector<std::string>{"source 1 ", "microphone mic-2"}));
}

// The value of header `name` in a request head ("" when absent).
std::string HeaderOf(const SeenRequest& request, const std::string& name) {
  std::istringstream lines(request.head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
  }
  return {};
}

// A configuration given after initialize replaces the whole of it: the next
// publish goes with its Host header and token. A publish keeps its own to the
// end: its DELETE carries what made the resource, whatever came since.
TEST_F(WhipPublisherTest, ReplacedSettingsReachTheNextPublishAndTheResourceKeepsItsOwn) {
  ScriptedHttpServer server({{201, "garbage", "Location: /whip/resource/1\r\n"},
                             {200, "", ""},
                             {201, "garbage", "Location: /whip/resource/2\r\n"},
                             {200, "", ""}});
  internal::WhipPublishConfig config = TestConfig();
  config.vhost = "first.example";
  config.bearerToken = "token-one";
  pusher_.updateConfig(config);
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/cfg")));
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhipPushReport::kFailed); }, kMediaWait));
  config.vhost = "second.example";
  config.bearerToken = "token-two";
  pusher_.updateConfig(config);
  pusher_.stopPush();
  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/cfg")));
  ASSERT_TRUE(WaitUntil([&] { return server.requests().size() >= 3; }, kMediaWait));
  pusher_.stopPush();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const struct {
    const char* method;
    const char* host;
    const char* token;
  } expected[] = {{"POST", "first.example", "Bearer token-one"},
                  {"DELETE", "first.example", "Bearer token-one"},
                  {"POST", "second.example", "Bearer token-two"},
                  {"DELETE", "second.example", "Bearer token-two"}};
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(HeaderOf(requests[i], "Host"), expected[i].host);
    EXPECT_EQ(HeaderOf(requests[i], "Authorization"), expected[i].token);
  }
}

// A scrambling key given after initialize scrambles the next publish, seen
// from the players' side: only a player with the key reads the pictures. A
// key changed during the publish leaves it as it was built; the publish
// after the change goes out as the new setting says.
TEST_F(WhipPublisherTest, KeyGivenAfterInitializeScramblesTheNextPublish) {
  constexpr char kKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  internal::WhipPublishConfig config = TestConfig();
  config.xorKey = kKey;
  pusher_.updateConfig(config);
  PatternFeeder feeder(pusher_);

  // Coded frames a keyed and a keyless player read of the publish running now.
  auto watch = [&](const std::string& stream, int* keyed, int* keyless) {
    auto withKey = std::make_unique<MediaTestPeer>(playerStack_);
    withKey->unscrambleReceiving(kKey);
    withKey->addReceiveSlots(1);
    auto without = player(server.port(), stream);
    ASSERT_EQ(withKey->negotiate(server.port(), "/whep/live/" + stream).status, 201);
    const FrameTally& a = withKey->slot(0);
    const FrameTally& b = without->slot(0);
    WaitUntil([&] { return a.codedFrames() >= 30 || b.codedFrames() >= 30; }, kMediaWait);
    *keyed = a.codedFrames();
    *keyless = b.codedFrames();
  };

  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/keyed")));
  ASSERT_TRUE(WaitUntil([&] { return listener_.times(WhipPushReport::kStreaming) == 1; }, kMediaWait)) << server.log();
  ASSERT_TRUE(WaitUntil([&] { return listed(server, "keyed"); }, kMediaWait));
  config.xorKey.clear();
  pusher_.updateConfig(config);  // for the next publish only
  int keyed = 0, keyless = 0;
  ASSERT_NO_FATAL_FAILURE(watch("keyed", &keyed, &keyless));
  EXPECT_GE(keyed, 30) << server.log();
  EXPECT_LT(keyless, keyed / 4) << "a player without the key read " << keyless << " pictures";
  pusher_.stopPush();

  ASSERT_TRUE(pusher_.startPush(server.url("/whip/live/clear")));
  ASSERT_TRUE(WaitUntil([&] { return listener_.times(WhipPushReport::kStreaming) == 2; }, kMediaWait)) << server.log();
  ASSERT_TRUE(WaitUntil([&] { return listed(server, "clear"); }, kMediaWait));
  keyed = keyless = 0;
  ASSERT_NO_FATAL_FAILURE(watch("clear", &keyed, &keyless));
  EXPECT_GE(keyless, 30) << "the cleared key still scrambles the next publish";
  pusher_.stopPush();
}

TEST_F(WhipPublisherTest, StartBeforeInitializeIsRefused) {
  WhipPusher fresh;
  RecordingListener listener;
  fresh.setListener(&listener);
  EXPECT_FALSE(fresh.startPush("http://127.0.0.1:1/whip/live/x"));
  EXPECT_EQ(listener.errorMessages(), std::vector<std::string>{"Not initialized"});
}

}  // namespace
}  // namespace orvan::test
