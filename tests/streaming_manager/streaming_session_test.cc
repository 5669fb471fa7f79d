// Named push sessions of the streaming manager, without a server: a picture
// size no encoder can take is refused when the session is made and when its
// configuration is replaced, and nothing of it is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvan/streaming_manager.h"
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

}  // namespace
}  // namespace orvan::test
