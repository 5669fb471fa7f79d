// The streaming manager publishing to real servers on 127.0.0.1: nginx with
// the RTMP module (its on_publish hook is orvan-devserver's signed-URL
// check) and orvan-media over WHIP. The source (the application's frames, or
// the screen with a window painting them) shows flash frames and the sound
// beeps at the same instants; what ffmpeg pulls back from nginx shows codec,
// size, rate and A/V sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/video/i420_buffer.h"
#include "orvan/streaming_manager.h"
#include "platform/i420_buffer_video_frame.h"
#include "streaming/live_push/flv_reader.h"
#include "streaming/live_push/scrambled_recording.h"
#include "streaming/live_push/signed_rtmp_server.h"
#include "streaming_manager/pattern_screen.h"
#include "support/av_pattern.h"
#include "support/log_lines.h"
#include "support/raw_http.h"
#include "support/run_command.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/media_server_process.h"
#include "tools/media_test_peer.h"
#include "rtc/rtc_runtime.h"
#include "rtc/rtc_stack.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr char kSigningKey[] = "manager-test-key-41c9";
constexpr auto kWait = 30s;
// Pictures a second a 30 fps push may show a player, counted (the stream's
// declared rate says nothing of what came).
constexpr double kPulledFpsSlack = 2.0;
// Distinct pictures a second the screen source hands to the push while a
// window repaints at 30 fps: on a loaded machine the painter or the capture
// runs late now and then and two paints make one picture, never many.
constexpr double kScreenSourceFps = 27.0;

class RecordingListener : public IStreamingListener {
 public:
  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.emplace_back(state, message);
  }
  void onError(const StreamingError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
  }
  bool saw(StreamingState state) const { return times(state) > 0; }
  int times(StreamingState state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(states_.begin(), states_.end(), [state](const auto& seen) { return seen.first == state; }));
  }
  std::vector<StreamingError> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::string trail() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [s, m] : states_) out += std::string(StreamingStateName(s)) + "(" + m + ") ";
    for (const auto& e : errors_) out += "error " + std::to_string(e.code) + ":" + e.message + " ";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<StreamingState, std::string>> states_;
  std::vector<StreamingError> errors_;
};

// Reads the time codes of a screen source's frames from a moment on.
class ScreenFrameCounter : public RecordingListener {
 public:
  void onScreenCaptureFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    if (!counting_.load() || frame->dataY() == nullptr) return;
    const int64_t code = ReadTimeCode(frame->dataY(), frame->width(), frame->height(), frame->strideY());
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_.push_back({frame->timestampNs() / 1e9, code});
  }
  void start() { counting_.store(true); }
  // What the source gave since start, until now.
  PictureRates rates() {
    counting_.store(false);
    std::lock_guard<std::mutex> lock(mutex_);
    return MeasurePictureRates(pictures_);
  }

 private:
  std::atomic<bool> counting_{false};
  std::mutex mutex_;
  std::vector<CodedPicture> pictures_;
};

nlohmann::json Probe(const std::string& target) {
  std::string out;
  // The rate is counted from the pictures (MeasurePictureRates): an FLV's
  // avg_frame_rate is the rate its metadata declares, whatever came.
  RunCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels -of json " +
                 ShellQuote(target) + " 2>&1",
             out);
  nlohmann::json json = nlohmann::json::parse(out, nullptr, false);
  return json.is_discarded() ? nlohmann::json{{"raw", out}} : json;
}

class ManagerRtmpPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    server_ = std::make_unique<SignedRtmpServer>(ORVAN_DEV_SERVER, kSigningKey);
    ASSERT_EQ(server_->error(), "");
  }

  StreamConfig Config(const std::string& stream, const std::string& key) const {
    StreamConfig config;
    config.width = 1920;
    config.height = 1080;
    config.fps = 30;
    config.videoBitrate = 4000000;
    config.maxVideoBitrateKbps = 6000;
    config.audioSourceType = AUDIO_SOURCE_CUSTOM;
    // The configuration's rate stays the default (44.1 kHz): the header must
    // carry what the encoder produces, 48 kHz, however fast the connect is.
    config.protocol = static_cast<int32_t>(StreamingProtocol::RTMP);
    config.host = "127.0.0.1";
    config.port = server_->port();
    config.appName = "live";
    config.streamName = stream;
    config.nginxT = server_->expiry();
    config.nginxToken = server_->token(stream, config.nginxT, key);
    config.reconnectLimit = 1;
    config.reconnectIntervalMs = 300;
    return config;
  }

  TempDir dir_;
  std::unique_ptr<SignedRtmpServer> server_;
};

// Eight seconds of what a player gets from nginx, pulled by ffmpeg into `file`.
void PullEightSeconds(const std::string& url, const std::string& file, std::string* out) {
  RunCommand("ffmpeg -hide_banner -loglevel error -rw_timeout 15000000 -i " + ShellQuote(url) + " -t 8 -c copy -y " +
                 ShellQuote(file) + " 2>&1",
             *out);
}

// A pulled 1080p push: H.264 1920x1080 and AAC 48 kHz stereo, with the
// pattern's flashes and beeps within 40 ms of each other at the median and
// 80 ms each.
void ExpectPlaysBack1080pInSync(const std::string& pulled, const std::string& pullLog, const LogCapture& logs) {
  nlohmann::json probe = Probe(pulled);
  if (!probe.contains("streams")) {
    ADD_FAILURE() << probe.dump() << pullLog;
    return;
  }
  bool sawVideo = false, sawAudio = false;
  for (const auto& stream : probe["streams"]) {
    if (stream.value("codec_type", "") == "video") {
      sawVideo = true;
      EXPECT_EQ(stream.value("codec_name", ""), "h264");
      EXPECT_EQ(stream.value("width", 0), 1920);
      EXPECT_EQ(stream.value("height", 0), 1080);
    } else if (stream.value("codec_type", "") == "audio") {
      sawAudio = true;
      EXPECT_EQ(stream.value("codec_name", ""), "aac");
      EXPECT_EQ(stream.value("sample_rate", ""), "48000");
      EXPECT_EQ(stream.value("channels", 0), 2);
    }
  }
  EXPECT_TRUE(sawVideo && sawAudio) << probe.dump();

  const MarkTimes marks = FindMarks(pulled);
  const std::vector<double> offsets = PairOffsetsMs(marks);
  const std::string drops = JoinedLogLines(logs, "dropped");  // the send queue's, when frames went missing
  if (offsets.size() < 5u) {
    ADD_FAILURE() << "flashes " << marks.flashes.size() << " beeps " << marks.beeps.size() << "\n" << drops;
    return;
  }
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::string all;
  for (double o : offsets) all += std::to_string(static_cast<int>(o)) + " ";
  ::testing::Test::RecordProperty("beep_minus_flash_ms", all);
  EXPECT_LT(std::abs(median), 40.0) << "beep - flash (ms): " << all;
  for (double o : offsets) EXPECT_LT(std::abs(o), 80.0) << all;
}

TEST_F(ManagerRtmpPushTest, CustomSource1080p30PlaysBackFromNginxInSync) {
  if (!kKeepsRealTime) GTEST_SKIP() << "1080p30 in real time, judged by the other builds";
  LogCapture logs;
  RecordingListener listener;
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  manager->updateStreamConfig(Config("mgr-main", kSigningKey));
  ASSERT_EQ(manager->initialize(), 0);
  manager->setStreamingListener(&listener);
  ASSERT_EQ(manager->useCustomVideoSource(), 0);
  AvPatternFeeder feeder(
      1920, 1080, 30, [&](const std::shared_ptr<IVideoFrame>& frame) { manager->pushVideoFrame(frame); },
      [&](const AudioFrame& frame) { manager->pushAudioFrame(frame); });
  feeder.start();
  ASSERT_EQ(manager->startStreaming(), 0);
  EXPECT_EQ(manager->getStreamingState(), StreamingState::CONNECTING);
  ASSERT_TRUE(WaitUntil([&] { return listener.saw(StreamingState::STREAMING); }, kWait)) << listener.trail();
  EXPECT_TRUE(manager->isStreaming());

  const std::string pulled = dir_.file("pulled.flv");
  std::string out;
  PullEightSeconds(server_->nginx().url("mgr-main"), pulled, &out);
  feeder.stop();
  manager->stopStreaming();
  EXPECT_EQ(manager->getStreamingState(), StreamingState::STOPPED);

  ExpectPlaysBack1080pInSync(pulled, out, logs);
  // Pictures counted over the pulled time, and distinct ones by their codes.
  const PictureRates pulledRates = MeasurePictureRates(ReadTimeCodes(pulled, dir_.path()));
  EXPECT_NEAR(pulledRates.framesPerSecond, 30.0, kPulledFpsSlack) << pulledRates.text();
  EXPECT_NEAR(pulledRates.distinctPerSecond, 30.0, kPulledFpsSlack) << pulledRates.text();
  EXPECT_TRUE(listener.errors().empty()) << listener.trail();
}

// The pattern's frame with its lower half in fresh noise: more detail than
// the push's bit rate buys, so its rate control sets each picture's size.
std::shared_ptr<IVideoFrame> WithNoise(const IVideoFrame& frame, std::mt19937& random) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer =
      webrtc::I420Buffer::Copy(frame.width(), frame.height(), frame.dataY(), frame.strideY(), frame.dataU(),
                               frame.strideU(), frame.dataV(), frame.strideV());
  for (int y = buffer->height() / 2; y < buffer->height(); ++y) {
    uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < buffer->width(); ++x) row[x] = static_cast<uint8_t>(random());
  }
  return CreateI420BufferVideoFrame(buffer, frame.timestampNs(), 0);
}

// Pictures a second and video kbit/s of what a player got, from the
// stream's own packet times and sizes.
struct VideoRates {
  double fps = 0;
  double kbps = 0;
  std::string text() const { return std::to_string(fps) + " fps, " + std::to_string(kbps) + " kbit/s"; }
};
VideoRates MeasureVideoRates(const std::string& file) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size -of csv=p=0 " +
                 ShellQuote(file) + " 2>&1",
             out);
  std::vector<std::pair<double, int64_t>> packets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    double at = 0;
    long long size = 0;
    if (std::sscanf(line.c_str(), "%lf,%lld", &at, &size) == 2) packets.emplace_back(at, size);
  }
  VideoRates rates;
  if (packets.size() < 2) return rates;
  // The first packet opens the span; the rest fall within it.
  const double span = packets.back().first - packets.front().first;
  int64_t bytes = 0;
  for (size_t i = 1; i < packets.size(); ++i) bytes += packets[i].second;
  if (span > 0) {
    rates.fps = (packets.size() - 1) / span;
    rates.kbps = bytes * 8 / span / 1000;
  }
  return rates;
}

// A push sends the rates it was configured for whatever rate its source
// keeps: a faster source is held to the configured frame rate, and a slower
// one still gets the configured bit rate (the encoder spends it over real
// time). What nginx serves is read back.
TEST_F(ManagerRtmpPushTest, PushSendsTheConfiguredRatesWhateverTheSourcesFrameRate) {
  constexpr int kKbps = 400;
  struct Case {
    int configuredFps, sourceFps;
  };
  for (const Case c : {Case{15, 30}, Case{30, 15}}) {
    const std::string stream = "rates-" + std::to_string(c.configuredFps) + "-" + std::to_string(c.sourceFps);
    SCOPED_TRACE(stream);
    RecordingListener listener;
    std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
    StreamConfig config = Config(stream, kSigningKey);
    config.width = 640;
    config.height = 360;
    config.fps = c.configuredFps;
    config.videoBitrate = kKbps * 1000;
    config.maxVideoBitrateKbps = kKbps;
    manager->updateStreamConfig(config);
    ASSERT_EQ(manager->initialize(), 0);
    manager->setStreamingListener(&listener);
    ASSERT_EQ(manager->useCustomVideoSource(), 0);
    std::mt19937 random(7);
    AvPatternFeeder feeder(
        640, 360, c.sourceFps,
        [&](const std::shared_ptr<IVideoFrame>& frame) { manager->pushVideoFrame(WithNoise(*frame, random)); },
        [&](const AudioFrame& frame) { manager->pushAudioFrame(frame); });
    feeder.start();
    ASSERT_EQ(manager->startStreaming(), 0);
    ASSERT_TRUE(WaitUntil([&] { return listener.saw(StreamingState::STREAMING); }, kWait)) << listener.trail();
    const std::string pulled = dir_.file(stream + ".flv");
    std::string out;
    PullEightSeconds(server_->nginx().url(stream), pulled, &out);
    feeder.stop();
    manager->stopStreaming();
    manager->release();

    const VideoRates rates = MeasureVideoRates(pulled);
    RecordProperty(stream, rates.text());
    EXPECT_NEAR(rates.fps, std::min(c.configuredFps, c.sourceFps), 1.5) << rates.text() << out;
    EXPECT_NEAR(rates.kbps, kKbps, kKbps * 0.2) << rates.text() << out;
  }
}

// The screen as the source: a window filling an Xvfb screen of 1920x1080
// paints the pattern, the application gives the sound. The capture stamps
// each picture when it takes it, so its frames and the application's audio
// must still line up on the player's timeline.
TEST_F(ManagerRtmpPushTest, Screen1080p30PlaysBackFromNginxInSync) {
  if (!kKeepsRealTime) GTEST_SKIP() << "1080p30 in real time, judged by the other builds";
  PatternScreen screen(1920, 1080);
  ASSERT_EQ(screen.error(), "");
  setenv("DISPLAY", screen.displayName().c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("DISPLAY"); }
  } unsetDisplay;
  LogCapture logs;
  ScreenFrameCounter listener;
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  manager->updateStreamConfig(Config("mgr-screen", kSigningKey));
  ASSERT_EQ(manager->initialize(), 0);
  manager->setStreamingListener(&listener);
  AvPatternFeeder feeder(
      30, [&](const PatternFrame& frame) { screen.paint(frame); },
      [&](const AudioFrame& frame) { manager->pushAudioFrame(frame); });
  feeder.start();
  ScreenSourceConfig capture;
  capture.fps = 30;
  capture.captureCursor = false;
  ASSERT_EQ(manager->startScreenCapture(capture), 0);
  EXPECT_EQ(manager->getCurrentVideoSource(), PushVideoSource::SCREEN);
  ASSERT_EQ(manager->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return listener.saw(StreamingState::STREAMING); }, kWait)) << listener.trail();

  const std::string pulled = dir_.file("pulled.flv");
  std::string out;
  listener.start();
  PullEightSeconds(server_->nginx().url("mgr-screen"), pulled, &out);
  const PictureRates sourceRates = listener.rates();
  const int64_t painted = feeder.framesSent();
  feeder.stop();
  manager->stopStreaming();
  EXPECT_EQ(manager->getStreamingState(), StreamingState::STOPPED);

  ExpectPlaysBack1080pInSync(pulled, out, logs);
  // What the screen source handed to the push, and what reached the player:
  // each painted picture carries its own time code, so a picture the capture
  // or the encoder lost, or one repeated, does not count.
  const PictureRates pulledRates = MeasurePictureRates(ReadTimeCodes(pulled, dir_.path()));
  RecordProperty("source", sourceRates.text());
  RecordProperty("pulled", pulledRates.text());
  EXPECT_GE(sourceRates.distinctPerSecond, kScreenSourceFps) << painted << " painted; " << sourceRates.text();
  // The player gets what the source gave, no picture fewer, and 30 a second
  // however many of them were new.
  EXPECT_NEAR(pulledRates.distinctPerSecond, sourceRates.distinctPerSecond, kPulledFpsSlack)
      << "source " << sourceRates.text() << "; pulled " << pulledRates.text();
  EXPECT_NEAR(pulledRates.framesPerSecond, 30.0, kPulledFpsSlack) << pulledRates.text();
  EXPECT_TRUE(listener.errors().empty()) << listener.trail();
}

TEST_F(ManagerRtmpPushTest, WrongTokenIsRefusedByTheHookAndReported) {
  RecordingListener listener;
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  manager->updateStreamConfig(Config("mgr-refused", "not-the-key"));
  ASSERT_EQ(manager->initialize(), 0);
  manager->setStreamingListener(&listener);
  ASSERT_EQ(manager->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return listener.saw(StreamingState::FAILED); }, kWait)) << listener.trail();
  const std::vector<StreamingError> errors = listener.errors();
  ASSERT_FALSE(errors.empty()) << listener.trail();
  EXPECT_EQ(errors.back().code, 0);
  EXPECT_EQ(errors.back().message, "Invalid stream name or duplicate stream");
  EXPECT_FALSE(manager->isStreaming());
  EXPECT_FALSE(listener.saw(StreamingState::STREAMING));
}

// The manager's refusals, each with its result and the error its listener hears.
TEST_F(ManagerRtmpPushTest, RefusalsAnswerWithTheirCodes) {
  RecordingListener listener;
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  EXPECT_EQ(manager->getStreamingState(), StreamingState::IDLE);
  EXPECT_EQ(manager->startStreaming(), 2);
  StreamConfig bad = Config("x", kSigningKey);
  bad.protocol = 7;
  manager->updateStreamConfig(bad);
  EXPECT_EQ(manager->initialize(), 900);
  manager->updateStreamConfig(Config("mgr-twice", kSigningKey));
  ASSERT_EQ(manager->initialize(), 0);
  EXPECT_EQ(manager->initialize(), 3);
  manager->setStreamingListener(&listener);
  ASSERT_EQ(manager->startStreaming(), 0);
  EXPECT_EQ(manager->startStreaming(), 5);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : listener.errors()) {
          if (e.message == "Already streaming") return true;
        }
        return false;
      },
      kWait))
      << listener.trail();
  ASSERT_TRUE(WaitUntil([&] { return listener.saw(StreamingState::STREAMING); }, kWait)) << listener.trail();
  EXPECT_FALSE(manager->switchProtocol(StreamingProtocol::RTC));
  manager->stopStreaming();

  // No host at all: the start fails with its own error.
  StreamConfig noHost = Config("mgr-nohost", kSigningKey);
  noHost.host.clear();
  manager->updateStreamConfig(noHost);
  ASSERT_EQ(manager->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return manager->getStreamingState() == StreamingState::FAILED; }, kWait));
  ASSERT_TRUE(WaitUntil(
      [&] { return !listener.errors().empty() && listener.errors().back().message == "Invalid streaming URL"; },
      kWait))
      << listener.trail();

  // After release nothing reaches the listener, not even STOPPED.
  const size_t errorsBefore = listener.errors().size();
  manager->release();
  EXPECT_EQ(manager->getStreamingState(), StreamingState::STOPPED);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(listener.errors().size(), errorsBefore);
}

// A push whose key call returned 0 sends nothing in clear, judged on what
// nginx recorded: a key set after initialize scrambles the push, one set
// during a push the push after it, while the running push keeps the key it
// was built with.
TEST_F(ManagerRtmpPushTest, EveryPushAfterAnAcceptedKeyIsScrambled) {
  constexpr char kFirstKey[] = "a1b2c3d4e5f60718";
  constexpr char kSecondKey[] = "0123456789abcdeffedcba9876543210";
  constexpr size_t kTags = 90;  // about a second and a half of audio and video
  RecordingListener listener;
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  StreamConfig config = Config("mgr-key", kSigningKey);
  config.width = 640;
  config.height = 360;
  config.videoBitrate = 800000;
  config.maxVideoBitrateKbps = 1000;
  manager->updateStreamConfig(config);
  ASSERT_EQ(manager->initialize(), 0);
  manager->setStreamingListener(&listener);
  ASSERT_EQ(manager->setXorKey(kFirstKey), 0);
  ASSERT_EQ(manager->useCustomVideoSource(), 0);
  AvPatternFeeder feeder(
      640, 360, 30, [&](const std::shared_ptr<IVideoFrame>& frame) { manager->pushVideoFrame(frame); },
      [&](const AudioFrame& frame) { manager->pushAudioFrame(frame); });
  feeder.start();
  auto recorded = [&](const std::string& stream, size_t atLeast, std::vector<FlvTag>* tags) {
    std::string error;
    return WaitUntil(
        [&] { return ReadFlvFile(server_->nginx().recordingPath(stream), tags, &error) && tags->size() >= atLeast; },
        kWait);
  };

  std::vector<FlvTag> first, second;
  ASSERT_EQ(manager->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return listener.times(StreamingState::STREAMING) == 1; }, kWait)) << listener.trail();
  ASSERT_TRUE(recorded("mgr-key", kTags, &first));
  ASSERT_EQ(manager->setXorKey(kSecondKey), 0);
  ASSERT_TRUE(recorded("mgr-key", first.size() + kTags, &first));
  manager->stopStreaming();
  // The next publish of the stream is recorded in a file of the same name.
  ASSERT_TRUE(recorded("mgr-key", first.size(), &first));
  const std::string firstPath = dir_.file("first-push.flv");
  std::filesystem::rename(server_->nginx().recordingPath("mgr-key"), firstPath);
  std::string error;
  ASSERT_TRUE(ReadFlvFile(firstPath, &first, &error)) << error;

  // The next session, with nothing else changed.
  ASSERT_EQ(manager->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return listener.times(StreamingState::STREAMING) == 2; }, kWait)) << listener.trail();
  ASSERT_TRUE(recorded("mgr-key", kTags, &second));
  manager->stopStreaming();
  feeder.stop();
  manager->release();
  ASSERT_TRUE(recorded("mgr-key", second.size(), &second));

  EXPECT_EQ(ScrambledRecordingFault(firstPath, first, kFirstKey, dir_), "");
  EXPECT_EQ(ScrambledRecordingFault(server_->nginx().recordingPath("mgr-key"), second, kSecondKey, dir_), "");
}

// Over WHIP the same manager publishes to orvan-media, where a WHEP player
// receives the frames.
class ManagerWhipPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(media_.port(), 0) << media_.log();
    internal::SetSharedRuntimesLoopbackOnly(true);
    ASSERT_TRUE(stack_.build(LoopbackH264StackOptions("test")));
  }
  void TearDown() override {
    if (manager_) {
      manager_->stopStreaming();
      feeder_.reset();
      manager_->release();
    }
  }

  // Pushes the application's 1280x720 frames, without sound, to
  // /whip/live/<stream> and plays them over WHEP in viewer_.
  void pushAndPlay(const std::string& stream) {
    StreamConfig config;
    config.width = 1280;
    config.height = 720;
    config.fps = 30;
    config.protocol = static_cast<int32_t>(StreamingProtocol::RTC);
    config.audioSourceType = AUDIO_SOURCE_CUSTOM;
    config.host = "127.0.0.1";
    config.port = media_.port();
    config.appName = "live";
    config.streamName = stream;
    // With both set the nginx form, /whip/live/<stream>?t=...&token=...: the
    // token is the one orvan-media takes from a URL.
    config.nginxT = "1";
    config.nginxToken = MediaServer::token(stream);
    manager_ = IStreamingManager::create();
    manager_->updateStreamConfig(config);
    ASSERT_EQ(manager_->initialize(), 0);
    EXPECT_EQ(manager_->getCurrentProtocol(), StreamingProtocol::RTC);
    manager_->setStreamingListener(&listener_);
    ASSERT_EQ(manager_->useCustomVideoSource(), 0);
    IStreamingManager* manager = manager_.get();
    feeder_ = std::make_unique<AvPatternFeeder>(
        1280, 720, 30, [manager](const std::shared_ptr<IVideoFrame>& frame) { manager->pushVideoFrame(frame); },
        nullptr);
    feeder_->start();
    ASSERT_EQ(manager_->startStreaming(), 0);
    ASSERT_TRUE(WaitUntil([&] { return listener_.saw(StreamingState::STREAMING); }, kWait)) << listener_.trail();
    viewer_ = std::make_unique<MediaTestPeer>(stack_);
    viewer_->addReceiveSlots(1);
    const RawAnswer answer = viewer_->negotiate(media_.port(), "/whep/live/" + stream);
    ASSERT_EQ(answer.status, 201) << answer.head << answer.body;
  }

  MediaServer media_;
  internal::RtcStack stack_;
  RecordingListener listener_;
  std::unique_ptr<IStreamingManager> manager_;
  std::unique_ptr<AvPatternFeeder> feeder_;
  std::unique_ptr<MediaTestPeer> viewer_;
};

TEST_F(ManagerWhipPushTest, CustomSourceReachesAWhepPlayer) {
  ASSERT_NO_FATAL_FAILURE(pushAndPlay("mgr-whip"));
  ASSERT_TRUE(WaitUntil([&] { return viewer_->slot(0).frames() >= 30; }, kWait)) << media_.log();
  manager_->stopStreaming();
  EXPECT_EQ(manager_->getStreamingState(), StreamingState::STOPPED);
}

// A new picture size during a WHIP push reaches the WHEP player (the frames
// are scaled down to it at once, and up again when it is lifted) while the
// same publish goes on.
TEST_F(ManagerWhipPushTest, SizeChangesReachTheWhepPlayerWhileThePushGoesOn) {
  ASSERT_NO_FATAL_FAILURE(pushAndPlay("mgr-whip-size"));
  const FrameTally& seen = viewer_->slot(0);
  auto size = [&] { return std::to_string(seen.width()) + "x" + std::to_string(seen.height()); };
  // The encoder may start small while the rate ramps up; the full picture
  // comes within the wait.
  ASSERT_TRUE(WaitUntil([&] { return seen.frames() >= 30 && seen.width() > 320; }, kWait))
      << size() << "\n" << media_.log();

  // Each step: the player sees the new limit, and frames keep coming.
  const struct {
    int width, height;
    std::function<bool(int, int)> reached;
  } steps[] = {
      {320, 180, [](int w, int h) { return w > 0 && w <= 320 && h <= 180; }},
      {1280, 720, [](int w, int) { return w > 320; }},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(manager_->changeResolution(step.width, step.height), 0);
    EXPECT_TRUE(WaitUntil([&] { return step.reached(seen.width(), seen.height()); }, kWait))
        << "after " << step.width << "x" << step.height << " the player sees " << size();
    const int before = seen.frames();
    EXPECT_TRUE(WaitUntil([&] { return seen.frames() >= before + 30; }, kWait))
        << "the push stalled after " << step.width << "x" << step.height;
  }
  EXPECT_EQ(manager_->getStreamConfig().width, 1280);

  // Sizes no encoder can take, handed over with a whole configuration: each
  // is refused with an error the listener hears, and the push goes on at the
  // size in force.
  const std::pair<int, int> refused[] = {{-1280, 720}, {1, 1}, {1280, 0}, {100000, 100000}};
  for (const auto& [w, h] : refused) {
    StreamConfig config = manager_->getStreamConfig();
    config.width = w;
    config.height = h;
    manager_->updateStreamConfig(config);
  }
  auto sizeErrors = [&] {
    size_t n = 0;
    for (const StreamingError& e : listener_.errors()) {
      if (e.code == 3 && e.message.find("refused") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return sizeErrors() == std::size(refused); }, kWait)) << listener_.trail();
  EXPECT_EQ(manager_->getStreamConfig().width, 1280);
  EXPECT_EQ(manager_->getStreamConfig().height, 720);
  const int before = seen.frames();
  EXPECT_TRUE(WaitUntil([&] { return seen.frames() >= before + 30 && seen.width() > 320; }, kWait))
      << "after the refused sizes the player sees " << size();
  EXPECT_FALSE(listener_.saw(StreamingState::RECONNECTING)) << listener_.trail();
  EXPECT_FALSE(listener_.saw(StreamingState::FAILED)) << listener_.trail();
  EXPECT_EQ(manager_->getStreamingState(), StreamingState::STREAMING) << listener_.trail();
}

}  // namespace
}  // namespace orvan::test
