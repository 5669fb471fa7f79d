// Named push sessions of the streaming manager, without a server: a picture
// size no encoder can take is refused when the session is made and when its
// configuration is replaced, and nothing of it is kept; a second video source
// switch is refused while one is under way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvan/streaming_manager.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

class ErrorLog : public IStreamingSessionListener {
 public:
  void onSessionStateChanged(const std::string&, SessionState) override {}
  void onSessionError(const std::string& id, int code, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(id + " " + std::to_string(code) + " " + message);
  }
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

StreamingSessionConfig SessionOf(const std::string& id, int width, int height) {
  StreamingSessionConfig config;
  config.sessionId = id;
  config.videoSource = PushVideoSource::CUSTOM;
  config.streamConfig.width = width;
  config.streamConfig.height = height;
  config.streamConfig.host = "127.0.0.1";
  return config;
}

TEST(StreamingSessionTest, SizesOutsideTwoTo8192AreRefusedAtCreationAndOnUpdate) {
  const std::vector<std::pair<int, int>> refused = {{-640, 360}, {1, 1}, {0, 360}, {8193, 360}, {100000, 100000}};
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  for (const auto& [w, h] : refused) {
    const std::string id = "refused-" + std::to_string(w) + "x" + std::to_string(h);
    EXPECT_EQ(manager->createSession(SessionOf(id, w, h)), nullptr) << id;
    EXPECT_EQ(manager->getSession(id), nullptr) << id;
  }

  std::shared_ptr<IStreamingSession> session = manager->createSession(SessionOf("kept", 640, 360));
  ASSERT_NE(session, nullptr);
  auto log = std::make_shared<ErrorLog>();
  session->setListener(log);
  for (const auto& [w, h] : refused) {
    StreamConfig config = session->getConfig();
    config.width = w;
    config.height = h;
    config.fps = 15;
    session->updateConfig(config);
    EXPECT_EQ(session->getConfig().width, 640) << w << "x" << h;
    EXPECT_EQ(session->getConfig().height, 360) << w << "x" << h;
    EXPECT_EQ(session->getConfig().fps, 30) << w << "x" << h;
  }
  ASSERT_TRUE(WaitUntil([&] { return log->errors().size() == refused.size(); }, std::chrono::seconds(5)));
  for (const std::string& error : log->errors()) EXPECT_EQ(error.rfind("kept 900 Stream size ", 0), 0u) << error;

  StreamConfig own = session->getConfig();
  own.width = 0;
  own.height = 0;
  session->updateConfig(own);
  EXPECT_EQ(session->getConfig().width, 0) << "0x0 leaves the size to the source";
  manager->removeSession("kept");
}

// A fake camera whose pictures come from a named pipe. Starting it reads the
// pipe to its end, so a switch to it stays under way (its new source is
// starting) until the test writes a picture and closes the pipe. The cameras
// are read from the environment once per process, so the pipe lives as long
// as the process (the test may run again in it).
class HeldCamera {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 360;

  HeldCamera() {
    static const TempDir dir;
    pipe_ = dir.file("pictures.fifo");
    made_ = mkfifo(pipe_.c_str(), 0600) == 0 || errno == EEXIST;
    const std::string cameras = std::string(kId) + "|Held Camera|640x360|30-30|file:" + pipe_;
    setenv("ORVAN_FAKE_CAMERAS", cameras.c_str(), 1);
  }
  ~HeldCamera() {
    release();
    unsetenv("ORVAN_FAKE_CAMERAS");
  }
  bool made() const { return made_; }

  VideoSourceConfig source() const {
    VideoSourceConfig config;
    config.type = VIDEO_SOURCE_CAMERA;
    config.cameraDeviceId = kId;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = 30;
    return config;
  }
  // True once a start has opened the pipe (opening for writing without
  // waiting succeeds only when a reader is there).
  bool waitUntilStarting(std::chrono::seconds timeout) {
    return WaitUntil([&] { return (writer_ = open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                     timeout);
  }
  // One grey picture and the end of the pipe: the start finishes and frames flow.
  void release() {
    if (writer_ < 0) return;
    fcntl(writer_, F_SETFL, fcntl(writer_, F_GETFL) & ~O_NONBLOCK);
    const std::string picture(kWidth * kHeight * 3 / 2, static_cast<char>(128));
    size_t done = 0;
    while (done < picture.size()) {
      const ssize_t n = write(writer_, picture.data() + done, picture.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(writer_);
    writer_ = -1;
  }

 private:
  static constexpr const char* kId = "held";
  std::string pipe_;
  bool made_ = false;
  int writer_ = -1;
};

// While one switch waits for its new source, a second is refused with 6 at
// once (it used to wait for the first to end, having nothing to wait for);
// the held switch then completes, and a new switch goes through. For the
// manager and for a session, which share the switch but not its lock.
TEST(StreamingSessionTest, ASecondVideoSourceSwitchIsRefusedWhileOneIsUnderWay) {
  using namespace std::chrono_literals;
  HeldCamera camera;
  ASSERT_TRUE(camera.made());
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  ASSERT_EQ(manager->initialize(), 0);
  std::shared_ptr<IStreamingSession> session = manager->createSession(SessionOf("switching", 640, 360));
  ASSERT_NE(session, nullptr);
  VideoSourceConfig custom;
  custom.type = VIDEO_SOURCE_CUSTOM;

  const struct {
    const char* owner;
    std::function<int(const VideoSourceConfig&)> switchTo;
    std::function<bool()> onCustom;
  } owners[] = {
      {"session", [&](const VideoSourceConfig& c) { return session->switchVideoSource(c); },
       [&] { return session->getVideoSourceType() == VIDEO_SOURCE_CUSTOM; }},
      {"manager", [&](const VideoSourceConfig& c) { return manager->switchVideoSource(c); },
       [&] { return manager->getCurrentVideoSource() == PushVideoSource::CUSTOM; }},
  };
  for (const auto& o : owners) {
    SCOPED_TRACE(o.owner);
    std::future<int> held = std::async(std::launch::async, [&] { return o.switchTo(camera.source()); });
    if (!camera.waitUntilStarting(10s)) {
      ADD_FAILURE() << "the switch never started the camera";
      continue;
    }
    std::future<int> second = std::async(std::launch::async, [&] { return o.switchTo(custom); });
    const bool answered = second.wait_for(5s) == std::future_status::ready;
    camera.release();  // lets a second switch that waited go on too
    EXPECT_TRUE(answered) << "the second switch waited for the first";
    EXPECT_EQ(second.get(), 6);
    EXPECT_EQ(held.get(), 0) << "the held switch completes";
    EXPECT_FALSE(o.onCustom());
    EXPECT_EQ(o.switchTo(custom), 0) << "a switch after it";
    EXPECT_TRUE(o.onCustom());
  }
  manager->removeSession("switching");
  manager->release();
}

}  // namespace
}  // namespace orvan::test
