// Engine object: construction, initialize, release, initialize again, and
// destruction.
#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_doubles.h"
#include "internal/logger.h"
#include "internal/remote_config.h"
#include "platform/sleep_prevention.h"
#include "tarvik/tarvik_manager.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;

std::vector<std::string> LogFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("orvan_", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".log") == 0) {
        names.push_back(name);
      }
    }
    closedir(dir);
  }
  return names;
}

// Runs a task on "engine_ctrl" and tells whether it ran.
bool ControlQueueRuns(Engine& engine) {
  std::atomic<bool> ran{false};
  engine.postControl([&ran] { ran = true; });
  engine.drainCallbackQueue();
  return ran.load();
}

using EngineLifecycleTest = EngineTest;

TEST_F(EngineLifecycleTest, ConstructionMakesTheDefaultSessionAndNothingElse) {
  LogCapture log;
  auto engine = makeEngine();
  EXPECT_FALSE(engine->isInitialized());
  EXPECT_NE(engine->sessions().defaultSession(), nullptr);
  EXPECT_FALSE(ControlQueueRuns(*engine));  // no executors yet
  EXPECT_EQ(devices_->camerasMade.load(), 0);
  EXPECT_TRUE(log.contains("InteractiveEngineImpl created (video default 640x360@20 max 1200kbps)"));
}

TEST_F(EngineLifecycleTest, InitializeArmsExecutorsAndAppliesLogDefaults) {
  auto engine = makeEngine();
  LogCapture log;
  EngineConfig config;
  config.appId = "app-1";
  config.logMaxFileSizeMB = 0;
  ASSERT_EQ(engine->initialize(config), ERR_OK);  // empty log path
  EXPECT_TRUE(engine->isInitialized());
  EXPECT_TRUE(ControlQueueRuns(*engine));
  EXPECT_TRUE(log.contains("Initializing engine with appId: app-1"));
  EXPECT_TRUE(log.contains("File logging enabled: directory=./logs, maxSize=5MB"));
  EXPECT_TRUE(log.contains("Engine initialized successfully"));
  EXPECT_EQ(devices_->camerasMade.load(), 1);
  EXPECT_EQ(devices_->audioDevicesMade.load(), 1);

  config.appId = "app-2";
  EXPECT_EQ(engine->initialize(config), ERR_ALREADY_INITIALIZED);
  EXPECT_TRUE(log.contains("Engine already initialized"));
  EXPECT_EQ(engine->config().appId, "app-1");
  EXPECT_EQ(devices_->camerasMade.load(), 1);
}

TEST_F(EngineLifecycleTest, FileLoggingGoesIntoTheConfiguredFolder) {
  Logger& logger = Logger::getInstance();
  // Switching the local log on opens a file in the folder asked for last:
  // make that one of ours, not a folder of an earlier engine.
  logger.initFileLoggingIfEnabled(dir_.file("before"), 5);
  logger.setLocalLogEnabled(true);
  auto engine = makeEngine();
  EngineConfig config;
  config.logPath = dir_.file("sdk-logs");
  config.logMaxFileSizeMB = 2;
  LogCapture log;
  ASSERT_EQ(engine->initialize(config), ERR_OK);
  EXPECT_TRUE(log.contains("File logging enabled: directory=" + config.logPath + ", maxSize=2MB"));
  EXPECT_EQ(LogFilesIn(config.logPath).size(), 1u);
  engine.reset();
  logger.stopFileLogging();
  logger.setLocalLogEnabled(false);
}

TEST_F(EngineLifecycleTest, ReleaseStopsAllWorkAndInitializeStartsItAgain) {
  auto engine = makeEngine();
  initialize(*engine);
  RecordingHandler handler;
  engine->setEventHandler(&handler);
  LogCapture log;
  engine->release();
  EXPECT_FALSE(engine->isInitialized());
  EXPECT_TRUE(log.contains("Releasing engine"));
  EXPECT_TRUE(log.contains("Engine released"));
  EXPECT_FALSE(engine->hasEngineEventHandler());
  EXPECT_FALSE(ControlQueueRuns(*engine));

  engine->setEventHandler(&handler);
  engine->notifyError(engine->sessions().defaultSession(), ERR_CONNECTION_LOST, "dropped");
  engine->drainCallbackQueue();
  EXPECT_TRUE(handler.events().empty());

  initialize(*engine);
  EXPECT_TRUE(ControlQueueRuns(*engine));
  engine->notifyError(engine->sessions().defaultSession(), ERR_CONNECTION_LOST, "delivered");
  engine->drainCallbackQueue();
  EXPECT_EQ(handler.events(), std::vector<std::string>{"error:101:delivered"});
  EXPECT_EQ(devices_->camerasMade.load(), 2);
}

TEST_F(EngineLifecycleTest, ReleaseTearsDownDevicesGroupsAndCallsButKeepsSessions) {
  auto engine = makeEngine();
  initialize(*engine);
  const auto session = engine->sessions().ensureSession("room-b");
  RecordingHandler handler;
  ASSERT_EQ(engine->setEventHandlerEx("room-b", &handler), ERR_OK);
  auto group = std::make_shared<FakeGroupSessionController>();
  session->setGroup(group);
  engine->postControl([&] {
    session->setJoinIdentity("channel-1", "alice", "secret");
    session->publishIdentity();
  });
  engine->drainCallbackQueue();
  engine->sessions().setInChannel(session, true);
  ASSERT_TRUE(internal::IsSystemSleepPrevented());

  engine->release();
  EXPECT_EQ(devices_->cameraStops.load(), 1);
  EXPECT_EQ(devices_->cameraReleases.load(), 1);
  EXPECT_EQ(devices_->audioCaptureStops.load(), 1);
  EXPECT_EQ(devices_->audioPlaybackStops.load(), 1);
  EXPECT_EQ(devices_->audioReleases.load(), 1);
  EXPECT_EQ(group->disposals.load(), 1);
  EXPECT_EQ(session->group(), nullptr);
  EXPECT_FALSE(engine->isInChannel("room-b"));
  EXPECT_FALSE(internal::IsSystemSleepPrevented());
  EXPECT_FALSE(engine->hasEventHandler(session));
  EXPECT_EQ(engine->getChannelId("room-b"), "");
  EXPECT_EQ(session->token(), "");
  EXPECT_EQ(engine->sessions().sessionFor("room-b"), session);
}

TEST_F(EngineLifecycleTest, ReleaseBeforeInitializeOnlyDetachesHandlers) {
  auto engine = makeEngine();
  RecordingHandler handler;
  engine->setEventHandler(&handler);
  LogCapture log;
  engine->release();
  EXPECT_FALSE(engine->hasEngineEventHandler());
  EXPECT_FALSE(log.contains("Releasing engine"));
}

TEST_F(EngineLifecycleTest, DestroyingAnInitializedEngineReleasesItFirst) {
  auto engine = makeEngine();
  initialize(*engine);
  LogCapture log;
  engine.reset();
  EXPECT_TRUE(log.contains("InteractiveEngineImpl destroying"));
  EXPECT_TRUE(log.contains("Engine released"));
  EXPECT_EQ(devices_->cameraReleases.load(), 1);
}

TEST_F(EngineLifecycleTest, MissingDevicesDoNotFailInitialize) {
  devices_->failCamera = true;
  devices_->failAudio = true;
  auto engine = makeEngine();
  initialize(*engine);
  EXPECT_EQ(devices_->camerasMade.load(), 1);
  engine->release();
  EXPECT_EQ(devices_->cameraReleases.load(), 0);
  EXPECT_EQ(devices_->audioReleases.load(), 0);
}

TEST_F(EngineLifecycleTest, CameraFailuresAreHandledOnTheControlQueue) {
  auto engine = makeEngine();
  initialize(*engine);
  RecordingHandler handler;
  engine->setEventHandler(&handler);
  LogCapture log;
  IVideoCapturer::ErrorCallback report;
  {
    std::lock_guard<std::mutex> lock(devices_->mutex);
    report = devices_->cameraErrorCallback;
  }
  ASSERT_TRUE(report);
  report(CAMERA_ERROR_PERMISSION_DENIED, "not authorized");
  engine->drainCallbackQueue();
  EXPECT_TRUE(log.contains("Camera capture failed: not authorized"));
  EXPECT_TRUE(handler.events().empty());  // the camera is not enabled
}

TEST_F(EngineLifecycleTest, AudioSourceFollowsTheInternalConfiguration) {
  struct Case {
    const char* sources;
    AudioSourceType expected;
    const char* warning;
  };
  const Case cases[] = {
      {R"("desktop")", AUDIO_SOURCE_LOOPBACK,
       "internal config [audio].sources override: MICROPHONE -> LOOPBACK (desktop)"},
      {R"(["microphone", "desktop"])", AUDIO_SOURCE_MIXED,
       "internal config [audio].sources override: MICROPHONE -> MIXED (mixed)"},
      {R"("microphone")", AUDIO_SOURCE_MICROPHONE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sources);
    writeInternalConfig(std::string(R"({"audio": {"sources": )") + c.sources + "}}");
    auto engine = makeEngine();
    LogCapture log;
    initialize(*engine);
    EXPECT_EQ(engine->audioSourceType(), c.expected);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.contains(c.warning));
    } else {
      EXPECT_FALSE(log.contains("[audio].sources override"));
    }
  }
}

TEST_F(EngineLifecycleTest, PullEdgeComesFromTheConfigurationOrIsReportedMissing) {
  struct Case {
    const char* config;
    const char* rsName;
    const char* expected;  // pull edge address
    const char* logged;
  };
  const Case cases[] = {
      {R"({"pull": {"host": "10.0.0.5"}})", "", "10.0.0.5:3100",
       "internal config pull.host override = 10.0.0.5:3100(测试用;正常路径是 node-ip 解析)"},
      {R"({"pull": {"host": "10.0.0.5:8080"}})", "", "10.0.0.5:8080",
       "internal config pull.host override = 10.0.0.5:8080"},
      {R"({"pull": {"host": "edge.example", "http_port": 9000}})", "", "edge.example:9000",
       "pull.host override = edge.example:9000"},
      {R"({"pull": {"host": "[::1]"}})", "", "[::1]:3100", "pull.host override = [::1]:3100"},
      {R"({"pull": {"host": "[::1]:8080"}})", "", "[::1]:8080", "pull.host override = [::1]:8080"},
      {"{}", "rs", "",
       "拉流边缘没解析:orvan_sdk_internal.json 的 pull 段没有 domain。会议订阅会退而借参与者 playUrl "
       "的前缀"},
      {R"({"pull": {"domain": "live.example"}})", "", "",
       "拉流边缘没解析:EngineConfig.tarvikRsName 是空的(业务层要给)。会议订阅会退而借参与者 playUrl "
       "的前缀"},
      {R"({"pull": {"domain": "live.example"}})", "rs", "",
       "没设 proxy 地址,拉流边缘解析不了 —— 会议订阅会退而借参与者 playUrl 的前缀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    writeInternalConfig(c.config);
    auto engine = makeEngine();
    LogCapture log;
    EngineConfig config;
    config.tarvikRsName = c.rsName;
    initialize(*engine, config);
    EXPECT_EQ(engine->pullEdgeAddress(), c.expected);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST(EngineFactoryTest, CreatesAnUninitialisedEngineAndReportsTheVersion) {
  std::unique_ptr<IInteractiveEngine> engine(createInteractiveEngine());
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->isInitialized());
  EXPECT_EQ(engine->setEventHandlerEx("", nullptr), ERR_OK);
  EXPECT_EQ(engine->joinChannel("c", "u", "t", ONE_TO_ONE, {}), ERR_NOT_INITIALIZED);
  EXPECT_STREQ(getSdkVersion(), "3.0.3.3");
  EXPECT_STREQ(getSdkBuildInfo(), "Orvan Interactive SDK 3.0.3.3 (Nov 20 2026 15:10:44)");
}

TEST(EngineFactoryTest, HandsTheProcessProxyToTheRemoteConfiguration) {
  std::unique_ptr<IInteractiveEngine> engine(createInteractiveEngine());
  internal::TarvikManager::getInstance().setProxyAddress("http://127.0.0.1:9/proxy");
  EXPECT_EQ(streaming::ProcessRemoteConfigDeps().proxyAddress(), "http://127.0.0.1:9/proxy");
  internal::TarvikManager::getInstance().setProxyAddress("");
}

// Keeps the frames below from being optimised away.
volatile unsigned char sink_ = 0;

// A host shares its screen in session after session, each on threads of its
// own. Once the engine is initialised, a frame freed on a thread that then
// ends goes back to the system instead of staying in that thread's arena.
TEST_F(EngineLifecycleTest, FramesFreedOnEndedThreadsGoBackToTheSystem) {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) GTEST_SKIP() << "the environment sets it";
  auto engine = makeEngine();
  initialize(*engine);
  constexpr size_t kFrameBytes = 1920 * 1080 * 3 / 2;  // an I420 1080p frame
  const auto held = [] { return static_cast<long long>(mallinfo2().arena); };
  const long long before = held();
  // The first frame freed is what moved the library's bound up to its size.
  std::thread([&] {
    for (int i = 0; i < 4; ++i) {
      void* frame = std::malloc(kFrameBytes);
      ASSERT_NE(frame, nullptr);
      std::memset(frame, i + 1, kFrameBytes);
      sink_ = static_cast<volatile unsigned char*>(frame)[kFrameBytes - 1];
      std::free(frame);
    }
  }).join();
  EXPECT_LT(held() - before, static_cast<long long>(kFrameBytes / 2))
      << "a frame stayed in the ended thread's arena";
}

}  // namespace
}  // namespace orvan::test
