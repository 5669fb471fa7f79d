// Starts of an RTMP push to nginx-rtmp stopped at each of their steps, and
// the audio a push announces: whatever the moment of the stop, the listener
// hears STOPPED, the push never goes live afterwards and the next start
// works; the AAC header carries the rate and channels the encoder produces
// also when the connection opens before the first audio; an Opus push from a
// zero-filled C record (mono) carries the application's sound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "orvan/orvan_streaming_c.h"
#include "streaming/live_push/flv_reader.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming_manager/pulled_stream.h"
#include "streaming_manager/streaming_manager_impl.h"
#include "support/av_pattern.h"
#include "support/tone_signals.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
// How long a stopped start is watched for a push that goes live anyway.
constexpr auto kAfterStop = 1500ms;
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.4;
constexpr int kRate = 48000;

// The application's sound: a tone in 10 ms chunks at its real pace, handed
// to `push` (frames, channels, rate).
class TonePusher {
 public:
  using Push = std::function<void(const int16_t*, int, int, int)>;
  explicit TonePusher(Push push) : push_(std::move(push)), thread_([this] { run(); }) {}
  ~TonePusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    const int frames = kRate / 100;
    int64_t offset = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      const std::vector<int16_t> pcm = Sine(kToneHz, kToneAmplitude, kRate, frames, 2, offset);
      push_(pcm.data(), frames, 2, kRate);
      offset += frames;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  Push push_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP port that takes connections and never answers: an RTMP connect to it
// stays in its handshake.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ManagerStartStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    ASSERT_TRUE(nginx_.started()) << nginx_.error();
  }
  void TearDown() override {
    if (manager_) {
      manager_->stopStreaming();
      manager_->release();
    }
    feeder_.reset();
  }

  StreamConfig config(const std::string& stream, StreamingProtocol protocol = StreamingProtocol::RTMP) const {
    StreamConfig config;
    config.width = 320;
    config.height = 180;
    config.fps = 15;
    config.videoBitrate = 300000;
    config.protocol = static_cast<int32_t>(protocol);
    config.audioSourceType = AUDIO_SOURCE_CUSTOM;
    config.host = "127.0.0.1";
    config.port = nginx_.port();
    config.appName = "live";
    config.streamName = stream;
    const auto [t, token] = nginx_.publishAuth(stream);
    config.nginxT = t;
    config.nginxToken = token;
    config.reconnectLimit = 1;
    config.reconnectIntervalMs = 300;
    return config;
  }

  // A manager made for `initial`, fed the application's pictures.
  void make(const StreamConfig& initial) {
    manager_ = std::make_unique<internal::StreamingManagerImpl>();
    manager_->updateStreamConfig(initial);
    ASSERT_EQ(manager_->initialize(), 0);
    manager_->setStreamingListener(&trail_);
    ASSERT_EQ(manager_->useCustomVideoSource(), 0);
    internal::StreamingManagerImpl* manager = manager_.get();
    feeder_ = std::make_unique<AvPatternFeeder>(
        320, 180, 15, [manager](const std::shared_ptr<IVideoFrame>& frame) { manager->pushVideoFrame(frame); },
        nullptr);
    feeder_->start();
  }

  // After a stop: STOPPED is heard and stays, nothing went live.
  void expectStoppedForGood(const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(manager_->getStreamingState(), StreamingState::STOPPED) << trail_.text();
    EXPECT_TRUE(WaitUntil([&] { return trail_.saw(StreamingState::STOPPED); }, 5s)) << trail_.text();
    std::this_thread::sleep_for(kAfterStop);
    EXPECT_FALSE(trail_.saw(StreamingState::STREAMING)) << trail_.text();
    EXPECT_EQ(manager_->getStreamingState(), StreamingState::STOPPED) << trail_.text();
    EXPECT_FALSE(manager_->isStreaming());
    const std::vector<StreamingState> states = trail_.states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), StreamingState::STOPPED) << trail_.text();
    for (const StreamingError& error : trail_.errors()) ADD_FAILURE() << "error " << error.message;
  }

  // A plain start afterwards goes live: no flag of the stopped start stayed.
  void expectNextStartWorks(const std::string& stream) {
    manager_->setStartStepHookForTesting(nullptr);
    nextTrail_.clear();
    manager_->setStreamingListener(&nextTrail_);
    manager_->updateStreamConfig(config(stream));
    ASSERT_EQ(manager_->startStreaming(), 0);
    EXPECT_TRUE(WaitUntil([&] { return nextTrail_.saw(StreamingState::STREAMING); }, kWait)) << nextTrail_.text();
    manager_->stopStreaming();
    manager_->setStreamingListener(&trail_);
  }

  NginxRtmpProcess nginx_;
  StateTrail trail_;
  // The listener of the start after a stop. Swapping listeners does not wait
  // for a callback already under way on the listener thread, so it outlives
  // the manager like trail_.
  StateTrail nextTrail_;
  std::unique_ptr<internal::StreamingManagerImpl> manager_;
  std::unique_ptr<AvPatternFeeder> feeder_;
};

// A stop arriving at each step of the start thread, as if the application
// called it just then.
TEST_F(ManagerStartStopTest, AStopAtEachStepOfAStartEndsIt) {
  const struct {
    const char* step;
    bool protocolSwitch;
  } steps[] = {{"protocol-switch", true}, {"url", false}, {"audio", false}, {"start-push", false}};
  int round = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    const std::string stream = "stop-" + std::to_string(round++);
    trail_.clear();
    // A start that needs a protocol switch: the manager runs WHIP when told
    // to push RTMP.
    ASSERT_NO_FATAL_FAILURE(make(config(stream, s.protocolSwitch ? StreamingProtocol::RTC : StreamingProtocol::RTMP)));
    if (s.protocolSwitch) manager_->updateStreamConfig(config(stream));
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    internal::StreamingManagerImpl* manager = manager_.get();
    const std::string wanted = s.step;
    manager_->setStartStepHookForTesting([&, manager, wanted](const char* step) {
      if (wanted != step || stopping.exchange(true)) return;
      manager->stopStreaming();
      stopped = true;
    });
    ASSERT_EQ(manager_->startStreaming(), 0);
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }, kWait)) << "the start never reached " << s.step;
    expectStoppedForGood(s.step);
    ASSERT_NO_FATAL_FAILURE(expectNextStartWorks(stream + "-again"));
    manager_->release();
    feeder_.reset();
    manager_.reset();
  }
}

// A stop while the publisher connects (a server that never answers) and once
// it publishes.
TEST_F(ManagerStartStopTest, AStopWhileConnectingOrLiveEndsThePush) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  StreamConfig hanging = config("stop-connecting");
  hanging.port = silent.port();
  ASSERT_NO_FATAL_FAILURE(make(hanging));
  ASSERT_EQ(manager_->startStreaming(), 0);
  // The start thread has handed over to the publisher, which waits for the
  // server's handshake.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(manager_->getStreamingState(), StreamingState::CONNECTING);
  manager_->stopStreaming();
  expectStoppedForGood("connecting");

  trail_.clear();
  manager_->updateStreamConfig(config("stop-live"));
  ASSERT_EQ(manager_->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return trail_.saw(StreamingState::STREAMING); }, kWait)) << trail_.text();
  manager_->stopStreaming();
  EXPECT_EQ(manager_->getStreamingState(), StreamingState::STOPPED);
  EXPECT_TRUE(WaitUntil([&] { return trail_.states().back() == StreamingState::STOPPED; }, 5s)) << trail_.text();
  // Nothing to stop: nothing changes and nothing is reported.
  const size_t heard = trail_.states().size();
  manager_->stopStreaming();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trail_.states().size(), heard) << trail_.text();
}

// The connection opens before any audio was encoded (the application's sound
// starts only once the push is live): the AAC header still says what the
// encoder produces, 48 kHz stereo, not the configuration's default rate or
// its stereo flag, and the tone plays at its pitch.
TEST_F(ManagerStartStopTest, AacHeaderCarriesTheEncodersFormatOnAFastConnect) {
  StreamConfig c = config("aac-fast");
  c.audioSampleRate = StreamConfig{}.audioSampleRate;  // the default, 44.1 kHz
  c.stereo = false;
  ASSERT_NE(c.audioSampleRate, kRate);
  ASSERT_NO_FATAL_FAILURE(make(c));
  ASSERT_EQ(manager_->startStreaming(), 0);
  ASSERT_TRUE(WaitUntil([&] { return trail_.saw(StreamingState::STREAMING); }, kWait)) << trail_.text();
  internal::StreamingManagerImpl* manager = manager_.get();
  TonePusher tone([manager](const int16_t* samples, int frames, int channels, int rate) {
    AudioFrame frame;
    frame.samples = samples;
    frame.frames = frames;
    frame.channels = channels;
    frame.sampleRate = rate;
    manager->pushAudioFrame(frame);
  });
  const AudioHeader header = ProbeAudioHeader(nginx_.url("aac-fast"));
  EXPECT_EQ(header.codec, "aac") << header.raw;
  EXPECT_EQ(header.sampleRate, kRate) << header.raw;
  EXPECT_EQ(header.channels, 2) << header.raw;
  std::string log;
  const std::vector<double> pulled = PullAudio(nginx_.url("aac-fast"), 3.0, 1.0, &log);
  ASSERT_GT(pulled.size(), static_cast<size_t>(kRate)) << log;
  EXPECT_GT(ToneShareDb(pulled, kToneHz), -10.0) << "the tone is off its pitch";
}

// Opus through the C interface with a record of zeroes but for the server,
// the codec and the application's sound: mono Opus (the stereo flag is
// false) of the stereo PCM the application hands in, and it sounds.
TEST_F(ManagerStartStopTest, OpusFromAZeroFilledCRecordCarriesTheSound) {
  const StreamConfig wanted = config("opus-zeroed");
  OrvanStreamConfig c{};
  c.protocol = 0;
  c.audio_codec = 1;
  c.audio_source_type = 5;
  c.host = wanted.host.c_str();
  c.port = wanted.port;
  c.app_name = wanted.appName.c_str();
  c.stream_name = wanted.streamName.c_str();
  c.nginx_t = wanted.nginxT.c_str();
  c.nginx_token = wanted.nginxToken.c_str();
  OrvanStreamingHandle handle = orvan_streaming_create();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(orvan_streaming_update_config(handle, &c), 0);
  ASSERT_EQ(orvan_streaming_initialize(handle), 0);
  ASSERT_EQ(orvan_streaming_use_custom_video(handle), 0);
  {
    AvPatternFeeder pictures(
        320, 180, 15,
        [handle](const std::shared_ptr<IVideoFrame>& frame) {
          orvan_streaming_push_video_frame(handle, frame->dataY(), frame->strideY(), frame->dataU(),
                                           frame->strideU(), frame->dataV(), frame->strideV(), frame->width(),
                                           frame->height(), frame->timestampNs());
        },
        nullptr);
    pictures.start();
    TonePusher tone([handle](const int16_t* samples, int frames, int channels, int rate) {
      orvan_streaming_push_audio_frame(handle, samples, frames, channels, rate, 0);
    });
    ASSERT_EQ(orvan_streaming_start(handle), 0);
    ASSERT_TRUE(WaitUntil([&] { return orvan_streaming_get_state(handle) == ORVAN_STREAMING_STREAMING; }, kWait));
    std::this_thread::sleep_for(3s);
    orvan_streaming_stop(handle);
    pictures.stop();
  }
  orvan_streaming_destroy(handle);

  std::vector<FlvTag> tags;
  std::string error;
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFlvFile(nginx_.recordingPath("opus-zeroed"), &tags, &error) && tags.size() > 50; }, 10s))
      << error;
  std::unique_ptr<webrtc::AudioDecoder> decoder;
  int channels = 0;
  std::vector<int16_t> decoded;
  std::vector<int16_t> block(5760 * 2);
  for (const FlvTag& tag : tags) {
    if (!tag.isAudio()) continue;
    ASSERT_EQ(tag.audioFourCc(), "Opus");
    const std::vector<uint8_t> payload = tag.payload();
    if (tag.audioSequenceHeader()) {
      ASSERT_EQ(payload.size(), 19u);
      channels = payload[9];
      webrtc::AudioDecoderOpus::Config config;
      config.num_channels = channels;
      decoder = webrtc::AudioDecoderOpus::MakeAudioDecoder(config);
      continue;
    }
    ASSERT_NE(decoder, nullptr) << "an Opus packet before its header";
    webrtc::AudioDecoder::SpeechType type;
    const int n = decoder->Decode(payload.data(), payload.size(), kRate, block.size() * sizeof(int16_t),
                                  block.data(), &type);
    if (n > 0) decoded.insert(decoded.end(), block.begin(), block.begin() + n);
  }
  EXPECT_EQ(channels, 1) << "the record's stereo flag is false";
  ASSERT_GT(channels, 0);
  const std::vector<double> sound = Channel(decoded, channels);
  ASSERT_GT(sound.size(), static_cast<size_t>(kRate)) << "too little Opus decoded";
  const std::vector<double> settled(sound.begin() + kRate / 2, sound.end());
  EXPECT_GT(Rms(settled), kToneAmplitude * 32767 / std::sqrt(2.0) / 2) << "the Opus push is silent";
  EXPECT_GT(ToneShareDb(settled, kToneHz), -10.0);
}

}  // namespace
}  // namespace orvan::test
