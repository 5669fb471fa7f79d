// A C++ program driving the OrvanetManager class from start to stop:
//   orvanet_manager_program <host> <port> <stream> <t> <token>
// It publishes painted frames over RTMP, waits for the streaming state on
// the main queue it pumps itself, stops, and exits 0 when every step held.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "orvan/main_queue.h"
#include "orvan/orvanet_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++g_failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <host> <port> <stream> <t> <token>\n", argv[0]);
    return 2;
  }
  orvan::OrvanetManager manager;
  Check(manager.streamingState() == 0 && !manager.isStreaming(), "idle without a handle");
  Check(!manager.setXorKey("a1"), "no key without a handle");
  Check(manager.initialize(), "initialize");
  Check(manager.initialize(), "a second initialize is a no-op");
  std::vector<int> states;
  std::vector<std::string> errors;
  bool stateOnMain = true;
  manager.setStateCallback([&](int state) {
    stateOnMain = stateOnMain && orvan::MainQueue::isMainThread();
    states.push_back(state);
    std::printf("state %d\n", state);
  });
  manager.setErrorCallback([&](int code, const std::string& message) {
    errors.push_back(message);
    std::printf("error %d %s\n", code, message.c_str());
  });
  Check(manager.setXorKey("a1b2"), "a hex key");
  Check(manager.xorKey() == "a1b2", "the key reads back");
  Check(!manager.setXorKey("xyz"), "a key that is not hex");
  Check(manager.setXorKey(""), "the key cleared");
  Check(manager.setVideoSource(orvan::OrvanetManager::kCustom), "custom video");
  Check(manager.currentVideoSourceType() == orvan::OrvanetManager::kCustom, "the source is remembered");
  Check(manager.useApplicationAudio(true), "application audio");

  orvan::OrvanStreamConfigObjc config;
  config.protocol = 0;
  config.host = argv[1];
  config.port = std::stoi(argv[2]);
  config.appName = "live";
  config.streamName = argv[3];
  config.nginxT = argv[4];
  config.nginxToken = argv[5];
  config.useLocalServer = false;
  config.width = 640;
  config.height = 360;
  config.videoBitrate = 800000;
  // Statistics once a second on the main queue, only while publishing.
  int statsCalls = 0;
  int64_t lastBytes = 0;
  bool statsOnMain = true;
  manager.setStatsCallback([&](int64_t bytesSent, int bitrateBps, double fps) {
    statsOnMain = statsOnMain && orvan::MainQueue::isMainThread();
    ++statsCalls;
    lastBytes = bytesSent;
    std::printf("stats %lld bytes %d bps %.0f fps\n", static_cast<long long>(bytesSent), bitrateBps, fps);
  });
  Check(manager.startStreaming(config), "start");

  std::vector<uint8_t> y(640 * 360), u(320 * 180, 128), v(320 * 180, 128);
  std::vector<int16_t> pcm(480 * 2, 0);
  auto pump = [&](std::chrono::milliseconds duration, int untilState) {
    const auto end = Clock::now() + duration;
    int frame = 0;
    while (Clock::now() < end) {
      std::fill(y.begin(), y.end(), static_cast<uint8_t>(16 + (frame++ * 5) % 200));
      manager.pushVideoFrame(y.data(), 640, u.data(), 320, v.data(), 320, 640, 360);
      for (int i = 0; i < 3; ++i) manager.pushAudioFrame(pcm.data(), 480, 2);
      orvan::MainQueue::runPending();
      if (untilState >= 0 && !states.empty() && states.back() == untilState) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  };
  pump(std::chrono::seconds(30), 2);
  Check(!states.empty() && states.back() == 2, "streaming reported on the main queue");
  Check(manager.streamingState() == 2 && manager.isStreaming(), "streaming");
  pump(std::chrono::milliseconds(2500), -1);
  Check(statsCalls >= 1 && lastBytes > 0, "statistics while publishing");
  Check(statsOnMain, "statistics on the main thread");
  manager.stopStreaming();
  pump(std::chrono::seconds(2), 0);
  const int statsAtStop = statsCalls;
  pump(std::chrono::milliseconds(1500), -1);
  Check(statsCalls == statsAtStop, "no statistics once stopped");
  manager.setStatsCallback(nullptr);
  Check(manager.streamingState() == 0, "idle after the stop");
  Check(stateOnMain, "callbacks ran on the main thread");
  Check(errors.empty(), "no errors");
  manager.shutdown();
  Check(manager.streamingState() == 0 && !manager.setVideoSource(orvan::OrvanetManager::kCustom),
        "nothing works after shutdown");
  std::printf(g_failures == 0 ? "OK\n" : "checks failed\n");
  return g_failures == 0 ? 0 : 1;
}
