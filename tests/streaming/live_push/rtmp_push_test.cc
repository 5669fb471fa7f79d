// Pushes to a real nginx with the RTMP module on 127.0.0.1: its on_publish
// hook is orvan-devserver's publish check with a signing key of the test's,
// every stream is recorded, and what arrived is read back with ffprobe (H.264
// and AAC) or our FLV reader (HEVC as codec id 12 and enhanced-FLV Opus,
// which FFmpeg 5.1 cannot demux).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "streaming/live_push/flv_reader.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming/live_push/pattern_sources.h"
#include "streaming/live_push/rtmp_pusher.h"
#include "streaming/live_push/scrambled_recording.h"
#include "support/black_hole_server.h"
#include "support/log_lines.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/throttling_proxy.h"
#include "support/wait_until.h"
#include "wire/nginx_publish_token.h"

namespace orvan::test {
namespace {

using internal::RtmpPusher;
using namespace std::chrono_literals;

constexpr char kSigningKey[] = "test-signing-key-7f3a";

struct Report {
  StreamingState state;
  std::string message;
};

class RecordingListener : public internal::IPusherListener {
 public:
  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({state, message});
  }
  void onError(const StreamingError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
  }
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<StreamingError> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  bool saw(StreamingState state) const {
    for (const Report& r : reports()) {
      if (r.state == state) return true;
    }
    return false;
  }
  std::string last(StreamingState state) const {
    std::string out;
    for (const Report& r : reports()) {
      if (r.state == state) out = r.message;
    }
    return out;
  }
  int count(StreamingState state) const {
    int n = 0;
    for (const Report& r : reports()) n += r.state == state;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
  std::vector<StreamingError> errors_;
};

// The signing key lives with the server (a 0600 file), the client only
// carries t and token.
class RtmpPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    const std::string keyFile = dir_.write("publish.key", std::string(kSigningKey) + "\n");
    chmod(keyFile.c_str(), 0600);
    dev_ = std::make_unique<DevServerProcess>(ORVAN_DEV_SERVER, DevServerProcessOptions{},
                                              std::vector<std::string>{"--publish-key-file", keyFile});
    ASSERT_TRUE(dev_->started());
    nginx_ = std::make_unique<NginxRtmpProcess>("http://127.0.0.1:" + std::to_string(dev_->port()) +
                                                "/live/rtmp/on-publish");
    ASSERT_TRUE(nginx_->started()) << nginx_->error();
  }

  std::string SignedUrl(const std::string& stream, int port = 0, const std::string& key = kSigningKey) const {
    const std::string t = std::to_string(std::time(nullptr) + 3600);
    const int p = port > 0 ? port : nginx_->port();
    return "rtmp://127.0.0.1:" + std::to_string(p) + "/live/" + stream + "?t=" + t +
           "&token=" + wire::NginxPublishToken(stream, t, key);
  }

  static StreamConfig Config(int width, int height, bool hevc, bool opus) {
    StreamConfig config;
    config.width = width;
    config.height = height;
    config.fps = 30;
    config.videoBitrate = 2500000;
    config.videoCodec = hevc ? 1 : 0;
    config.audioCodec = opus ? 1 : 0;
    config.audioSampleRate = 48000;
    config.reconnectLimit = 2;
    config.reconnectIntervalMs = 500;
    return config;
  }

  TempDir dir_;
  std::unique_ptr<DevServerProcess> dev_;
  std::unique_ptr<NginxRtmpProcess> nginx_;
};

// A push with media flowing; stopped and released by the destructor.
struct Push {
  Push(const StreamConfig& config, bool withVideo = true)
      : video(&pusher, config.width, config.height, config.fps, config.videoBitrate, config.videoCodec == 1),
        audio(&pusher, config.audioCodec == 1) {
    pusher.setListener(&listener);
    EXPECT_TRUE(pusher.initialize(config));
    if (withVideo) pusher.setVideoEncoder(std::shared_ptr<internal::IPushVideoEncoder>(&video, [](auto*) {}));
    EXPECT_TRUE(audio.start());
    if (withVideo) {
      EXPECT_TRUE(video.start());
    }
  }
  ~Push() {
    pusher.stopPush();
    video.stop();
    audio.stop();
    pusher.release();
  }
  RecordingListener listener;
  RtmpPusher pusher;
  PatternVideoEncoder video;
  ToneAudioSource audio;
};

// A rate ffprobe prints as "num/den"; 0 when it has none ("0/0").
double Rate(const std::string& fraction) {
  const size_t slash = fraction.find('/');
  if (slash == std::string::npos) return 0;
  const double den = std::atof(fraction.c_str() + slash + 1);
  return den > 0 ? std::atof(fraction.substr(0, slash).c_str()) / den : 0;
}

nlohmann::json Probe(const std::string& url) {
  std::string out;
  RunCommand("ffprobe -v error -rw_timeout 15000000 -show_entries "
             "stream=codec_type,codec_name,width,height,avg_frame_rate,r_frame_rate,sample_rate,channels -of json " +
                 ShellQuote(url) + " 2>&1",
             out);
  nlohmann::json json = nlohmann::json::parse(out, nullptr, false);
  return json.is_discarded() ? nlohmann::json{{"raw", out}} : json;
}

TEST_F(RtmpPushTest, H264AndAacPushPlaysBackFromNginxInSync) {
  // 1280x720: a 1080p software encode competes with six other builds here.
  LogCapture logs;
  const std::string url = SignedUrl("k3y-main-5b1d");
  const std::string token = url.substr(url.find("token=") + 6);
  Push push(Config(1280, 720, false, false));
  ASSERT_TRUE(push.pusher.startPush(url, ""));
  ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::STREAMING); }, 20s))
      << push.listener.last(StreamingState::FAILED);

  nlohmann::json probe = Probe(nginx_->url("k3y-main-5b1d"));
  ASSERT_TRUE(probe.contains("streams")) << probe.dump();
  bool sawVideo = false, sawAudio = false;
  for (const auto& stream : probe["streams"]) {
    if (stream.value("codec_type", "") == "video") {
      sawVideo = true;
      EXPECT_EQ(stream.value("codec_name", ""), "h264");
      EXPECT_EQ(stream.value("width", 0), 1280);
      EXPECT_EQ(stream.value("height", 0), 720);
      // ffprobe guesses the rate from the timestamps, which follow when the
      // frames were made: on a loaded machine a few come late (e.g. "179/6").
      const double average = Rate(stream.value("avg_frame_rate", ""));
      EXPECT_NEAR(average > 0 ? average : Rate(stream.value("r_frame_rate", "")), 30.0, 1.5) << stream.dump();
    } else if (stream.value("codec_type", "") == "audio") {
      sawAudio = true;
      EXPECT_EQ(stream.value("codec_name", ""), "aac");
      EXPECT_EQ(stream.value("sample_rate", ""), "48000");
      EXPECT_EQ(stream.value("channels", 0), 2);
    }
  }
  EXPECT_TRUE(sawVideo && sawAudio) << probe.dump();
  std::this_thread::sleep_for(3s);
  push.pusher.stopPush();
  EXPECT_EQ(push.listener.last(StreamingState::STOPPED), "Stream stopped");

  // A/V sync on the recording: both streams start and end together, and the
  // stream's statistics saw the frame rate it was given.
  std::vector<FlvTag> tags;
  std::string error;
  ASSERT_TRUE(WaitUntil([&] { return ReadFlvFile(nginx_->recordingPath("k3y-main-5b1d"), &tags, &error) && tags.size() > 100; }, 10s))
      << error;
  int64_t firstVideo = -1, firstAudio = -1, lastVideo = 0, lastAudio = 0;
  for (const FlvTag& tag : tags) {
    if (tag.isVideo() && !tag.videoSequenceHeader()) {
      if (firstVideo < 0) firstVideo = tag.timestampMs;
      lastVideo = tag.timestampMs;
    }
    if (tag.isAudio() && !tag.audioSequenceHeader()) {
      if (firstAudio < 0) firstAudio = tag.timestampMs;
      lastAudio = tag.timestampMs;
    }
  }
  EXPECT_LT(std::abs(firstVideo - firstAudio), 300) << firstVideo << " vs " << firstAudio;
  EXPECT_LT(std::abs(lastVideo - lastAudio), 300) << lastVideo << " vs " << lastAudio;
  EXPECT_GT(lastVideo - firstVideo, 3000);
  // The stream name is the key on most services; it and the token stay out
  // of every log line.
  EXPECT_GT(logs.lines().size(), 10u);
  EXPECT_FALSE(logs.contains("k3y-main")) << logs.matching("k3y-main").front();
  EXPECT_FALSE(logs.contains(token));
}

// HEVC as FLV codec id 12 with an hvcC sequence header, Opus as enhanced FLV
// with an OpusHead: read back from nginx's recording.
TEST_F(RtmpPushTest, HevcAndOpusArriveInTheirFlvForms) {
  struct Case {
    const char* stream;
    bool hevc, opus;
    std::string xorKey;
  } cases[] = {{"hevc", true, false, ""}, {"opus", false, true, ""}, {"scrambled", false, false, "a1b2c3d4e5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    LogCapture logs;
    {
      StreamConfig config = Config(640, 360, c.hevc, c.opus);
      config.xorKey = c.xorKey;
      Push push(config);
      ASSERT_TRUE(push.pusher.startPush(SignedUrl(c.stream), ""));
      ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::STREAMING); }, 20s));
      std::this_thread::sleep_for(3s);
    }
    std::vector<FlvTag> tags;
    std::string error;
    ASSERT_TRUE(WaitUntil([&] { return ReadFlvFile(nginx_->recordingPath(c.stream), &tags, &error) && tags.size() > 50; }, 10s))
        << error;
    const FlvTag* videoHeader = nullptr;
    const FlvTag* audioHeader = nullptr;
    int64_t lastVideo = -1, lastAudio = -1;
    int videoFrames = 0, audioFrames = 0;
    for (const FlvTag& tag : tags) {
      if (tag.isVideo()) {
        if (tag.videoSequenceHeader()) {
          if (!videoHeader) videoHeader = &tag;
          continue;
        }
        EXPECT_GT(int64_t{tag.timestampMs}, lastVideo);
        lastVideo = tag.timestampMs;
        EXPECT_EQ(tag.videoCodecId(), c.hevc ? 12 : 7);
        ++videoFrames;
      } else if (tag.isAudio()) {
        if (tag.audioSequenceHeader()) {
          if (!audioHeader) audioHeader = &tag;
          continue;
        }
        EXPECT_GT(int64_t{tag.timestampMs}, lastAudio);
        lastAudio = tag.timestampMs;
        ++audioFrames;
      }
    }
    ASSERT_NE(videoHeader, nullptr);
    ASSERT_NE(audioHeader, nullptr);
    EXPECT_EQ(videoHeader->videoCodecId(), c.hevc ? 12 : 7);
    EXPECT_EQ(videoHeader->payload().at(0), 1) << "configurationVersion of avcC/hvcC";
    if (c.hevc) {
      EXPECT_EQ(videoHeader->payload().at(22), 3) << "hvcC with VPS, SPS and PPS arrays";
    }
    if (c.opus) {
      EXPECT_EQ(audioHeader->soundFormat(), 9);
      EXPECT_EQ(audioHeader->audioFourCc(), "Opus");
      std::vector<uint8_t> head = audioHeader->payload();
      ASSERT_EQ(head.size(), 19u);
      EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
      EXPECT_EQ(head[12] | head[13] << 8 | head[14] << 16, 48000);
    } else {
      EXPECT_EQ(audioHeader->soundFormat(), 10);
      std::vector<uint8_t> asc = audioHeader->payload();
      ASSERT_GE(asc.size(), 2u);
      EXPECT_EQ(std::vector<uint8_t>(asc.begin(), asc.begin() + 2), (std::vector<uint8_t>{0x11, 0x90}))
          << "AAC-LC 48 kHz stereo, as encoded";
    }
    // Too few frames: the send queue's drops, if any, say whether it threw
    // them away or the encoder never made them.
    const std::string drops = JoinedLogLines(logs, "dropped");
    EXPECT_GT(videoFrames, 30) << drops;
    EXPECT_GT(audioFrames, 50) << drops;
    if (!c.xorKey.empty()) EXPECT_EQ(ScrambledRecordingFault(nginx_->recordingPath(c.stream), tags, c.xorKey, dir_), "");
  }
}

TEST_F(RtmpPushTest, WrongTokenIsRefusedWithoutRetry) {
  Push push(Config(320, 240, false, false));
  ASSERT_TRUE(push.pusher.startPush(SignedUrl("refused", 0, "not-the-servers-key"), ""));
  ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::FAILED); }, 20s));
  EXPECT_EQ(push.listener.last(StreamingState::FAILED), "Invalid stream name or duplicate stream");
  EXPECT_FALSE(push.listener.saw(StreamingState::RECONNECTING));
  EXPECT_FALSE(push.listener.saw(StreamingState::STREAMING));
  ASSERT_FALSE(push.listener.errors().empty());
  EXPECT_EQ(push.listener.errors().back().message, "Invalid stream name or duplicate stream");
  EXPECT_FALSE(push.pusher.isStreaming());
}

// A refused connection is retried up to the limit; a name nginx already
// publishes is refused for good, without retries.
TEST_F(RtmpPushTest, ConnectFailuresRetryOrFailAsTheirCauseSays) {
  Push live(Config(320, 240, false, false));
  ASSERT_TRUE(live.pusher.startPush(SignedUrl("dup"), ""));
  ASSERT_TRUE(WaitUntil([&] { return live.listener.saw(StreamingState::STREAMING); }, 20s));
  const int closedPort = [] {
    BlackHoleServer probe;
    return probe.port();
  }();
  struct Case {
    const char* name;
    std::string url;
    int retries;
    std::string failed;
  } cases[] = {
      {"closed port", "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/live/x", 2,
       "Max retries reached: Connection refused, check server"},
      {"name already publishing", SignedUrl("dup"), 0, "Invalid stream name or duplicate stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Push push(Config(320, 240, false, false), false);
    ASSERT_TRUE(push.pusher.startPush(c.url, ""));
    ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::FAILED); }, 30s));
    EXPECT_EQ(push.listener.last(StreamingState::FAILED), c.failed);
    EXPECT_EQ(push.listener.count(StreamingState::RECONNECTING), c.retries);
    if (c.retries > 0) {
      EXPECT_EQ(push.listener.last(StreamingState::RECONNECTING), "Retry 2/2: Connection refused, check server");
    }
    EXPECT_FALSE(push.listener.saw(StreamingState::STREAMING));
  }
}

// An address with no application part carries the stream key as its only
// path segment: no log line of the push may show it, whether the server
// answers (nginx refuses the publish) or nothing listens.
TEST_F(RtmpPushTest, StreamKeyOfAnAddressWithoutApplicationIsNeverLogged) {
  const int closedPort = [] {
    BlackHoleServer probe;
    return probe.port();
  }();
  const std::string key = "sk-9c41e7b02d";
  const std::string addresses[] = {
      "rtmp://127.0.0.1:" + std::to_string(nginx_->port()) + "/" + key,
      "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/" + key,
  };
  for (const std::string& url : addresses) {
    SCOPED_TRACE(url);
    LogCapture logs;
    {
      Push push(Config(320, 240, false, false), false);
      ASSERT_TRUE(push.pusher.startPush(url, ""));
      ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::FAILED); }, 30s));
      for (const StreamingError& error : push.listener.errors()) EXPECT_EQ(error.message.find(key), std::string::npos);
    }
    EXPECT_TRUE(logs.contains("/***(" + std::to_string(key.size()) + ")")) << "the push logged no address";
    for (const std::string& line : logs.matching(key)) ADD_FAILURE() << "stream key logged: " << line;
  }
}

// A server that accepts TCP and never answers the handshake: the connect
// gives up after its 10 s, the retries likewise, and the push fails with the
// timeout text; a stop during such a connect returns at once.
TEST_F(RtmpPushTest, BlackHoleServerEndsInTimeoutAndStopIsPrompt) {
  BlackHoleServer hole;
  ASSERT_GT(hole.port(), 0);
  {
    StreamConfig config = Config(320, 240, false, false);
    config.reconnectLimit = 1;
    Push push(config, false);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(push.pusher.startPush("rtmp://127.0.0.1:" + std::to_string(hole.port()) + "/live/x", ""));
    ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::FAILED); }, 40s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 19s) << "two attempts of 10 s";
    EXPECT_EQ(push.listener.last(StreamingState::RECONNECTING), "Retry 1/1: Connection timeout");
    EXPECT_EQ(push.listener.last(StreamingState::FAILED), "Max retries reached: Connection timeout");
    EXPECT_EQ(push.listener.errors().back().message, "Max retries reached");
  }
  {
    Push push(Config(320, 240, false, false), false);
    ASSERT_TRUE(push.pusher.startPush("rtmp://127.0.0.1:" + std::to_string(hole.port()) + "/live/y", ""));
    EXPECT_TRUE(push.pusher.hasLiveSession());
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    push.pusher.stopPush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    std::this_thread::sleep_for(1s);
    std::vector<Report> reports = push.listener.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, StreamingState::STOPPED) << "nothing after the stop";
  }
}

// A connection lost mid-stream (writes fail) is reconnected, and the push goes
// on with a fresh FLV header.
TEST_F(RtmpPushTest, ConnectionLostWhilePushingIsReconnected) {
  ThrottlingProxy proxy(nginx_->port());
  ASSERT_GT(proxy.port(), 0);
  Push push(Config(640, 360, false, false));
  ASSERT_TRUE(push.pusher.startPush(SignedUrl("lost", proxy.port()), ""));
  ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::STREAMING); }, 20s));
  std::this_thread::sleep_for(2s);
  proxy.cutConnections();
  ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::RECONNECTING); }, 20s));
  EXPECT_TRUE(WaitUntil([&] { return push.listener.count(StreamingState::STREAMING) == 2; }, 30s))
      << push.listener.last(StreamingState::FAILED);
  EXPECT_TRUE(push.pusher.isStreaming());
  EXPECT_FALSE(push.listener.saw(StreamingState::FAILED));
}

// Through a proxy limited to 1 Mbit/s a 2.5 Mbit/s push backs up; the
// pusher's own target rate steps down, and climbs again once the limit is
// lifted.
TEST_F(RtmpPushTest, DynamicBitrateStepsDownOnASlowUplinkAndRecovers) {
  ThrottlingProxy proxy(nginx_->port());
  ASSERT_GT(proxy.port(), 0);
  Push push(Config(1280, 720, false, false));
  ASSERT_TRUE(push.pusher.startPush(SignedUrl("dbr", proxy.port()), ""));
  ASSERT_TRUE(WaitUntil([&] { return push.listener.saw(StreamingState::STREAMING); }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return push.pusher.getStats().targetBitrateKbps == 2500; }, 5s));
  proxy.setUpstreamKbps(1000);
  ASSERT_TRUE(WaitUntil([&] { return push.pusher.getStats().targetBitrateKbps < 2500; }, 30s))
      << "no step down";
  // It keeps stepping (at most every 2 s) until the video fits the link.
  EXPECT_TRUE(WaitUntil([&] { return push.pusher.getStats().targetBitrateKbps <= 1000; }, 60s))
      << "still at " << push.pusher.getStats().targetBitrateKbps << " kbit/s";
  const int lowest = push.pusher.getStats().targetBitrateKbps;
  proxy.setUpstreamKbps(0);
  EXPECT_TRUE(WaitUntil([&] { return push.pusher.getStats().targetBitrateKbps > lowest; }, 40s))
      << "no recovery above " << lowest;
  EXPECT_TRUE(push.listener.saw(StreamingState::STREAMING));
  EXPECT_FALSE(push.listener.saw(StreamingState::FAILED));
}

}  // namespace
}  // namespace orvan::test
