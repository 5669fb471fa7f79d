// Publishes the A/V pattern (support/av_pattern.h) through the streaming
// manager over RTMP, as a process of its own for the playback tests:
//   av_pattern_pusher <host> <port> <app> <stream> <width> <height> <fps> <seconds> [<t> <token>]
// (t and token: the signed publish URL's, which the server's publish check asks)
// Prints "state NAME" for each state and "error CODE MESSAGE" for each error
// on stdout (a line at a time), pushes until SIGTERM or `seconds`, stops, and
// exits 0 when it was streaming throughout and reported no error.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "orvan/streaming_manager.h"
#include "support/av_pattern.h"

namespace {

std::atomic<bool> g_stop{false};

class PrintingListener : public orvan::IStreamingListener {
 public:
  void onStateUpdate(orvan::StreamingState state, const std::string&, const std::map<std::string, std::any>&) override {
    std::printf("state %s\n", orvan::StreamingStateName(state));
    std::fflush(stdout);
    if (state == orvan::StreamingState::STREAMING) streamed_ = true;
    if (streamed_ && state != orvan::StreamingState::STREAMING && state != orvan::StreamingState::STOPPED) broken_ = true;
  }
  void onError(const orvan::StreamingError& error) override {
    std::printf("error %d %s\n", error.code, error.message.c_str());
    std::fflush(stdout);
    broken_ = true;
  }
  bool streamed() const { return streamed_; }
  bool broken() const { return broken_; }

 private:
  std::atomic<bool> streamed_{false};
  std::atomic<bool> broken_{false};
};

int Positive(const char* text) {
  const int value = std::atoi(text);
  return value > 0 ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9 && argc != 11) {
    std::fprintf(stderr, "usage: %s <host> <port> <app> <stream> <width> <height> <fps> <seconds> [<t> <token>]\n",
                 argv[0]);
    return 2;
  }
  const int port = Positive(argv[2]), width = Positive(argv[5]), height = Positive(argv[6]), fps = Positive(argv[7]),
            seconds = Positive(argv[8]);
  if (port < 0 || width < 0 || height < 0 || fps < 0 || seconds < 0) {
    std::fprintf(stderr, "%s: port, size, rate and seconds must be positive numbers\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, [](int) { g_stop.store(true); });
  std::signal(SIGINT, [](int) { g_stop.store(true); });

  orvan::StreamConfig config;
  config.protocol = static_cast<int32_t>(orvan::StreamingProtocol::RTMP);
  config.host = argv[1];
  config.port = port;
  config.appName = argv[3];
  config.streamName = argv[4];
  if (argc == 11) {
    config.nginxT = argv[9];
    config.nginxToken = argv[10];
  }
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.iFrameInterval = 1;  // HLS fragments of a second, and a quick first picture for a player
  config.videoBitrate = 2500000;
  config.audioSourceType = orvan::AUDIO_SOURCE_CUSTOM;
  config.audioSampleRate = orvan::test::kPatternAudioRate;
  config.reconnectLimit = 1;
  config.reconnectIntervalMs = 300;

  PrintingListener listener;
  std::unique_ptr<orvan::IStreamingManager> manager = orvan::IStreamingManager::create();
  manager->updateStreamConfig(config);
  // A scrambled push: the payload key (hex) from the environment.
  if (const char* key = std::getenv("AV_PATTERN_XOR_KEY"); key != nullptr && *key != '\0' &&
      manager->setXorKey(key) != 0) {
    std::fprintf(stderr, "%s: the payload key was refused\n", argv[0]);
    return 2;
  }
  if (manager->initialize() != 0 || manager->useCustomVideoSource() != 0) {
    std::fprintf(stderr, "%s: the manager did not initialize\n", argv[0]);
    return 1;
  }
  manager->setStreamingListener(&listener);
  orvan::test::AvPatternFeeder feeder(
      width, height, fps, [&](const std::shared_ptr<orvan::IVideoFrame>& frame) { manager->pushVideoFrame(frame); },
      [&](const orvan::AudioFrame& frame) { manager->pushAudioFrame(frame); });
  feeder.start();
  int rc = manager->startStreaming();
  if (rc != 0) {
    std::fprintf(stderr, "%s: start refused with %d\n", argv[0], rc);
  } else {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  feeder.stop();
  manager->stopStreaming();
  manager->setStreamingListener(nullptr);
  manager->release();
  std::printf("pushed %lld frames\n", static_cast<long long>(feeder.framesSent()));
  return rc == 0 && listener.streamed() && !listener.broken() ? 0 : 1;
}
