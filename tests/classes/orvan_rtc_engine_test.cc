// The engine and connection classes in one process, without a call: what a
// call answers before initialisation, without a handle and after shutdown.
#include "orvan/orvan_rtc_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvan/main_queue.h"
#include "orvan/orvan_rtc_connection.h"

namespace orvan {
namespace {

OrvanRTCEngineConfigObjc OfflineConfig() {
  OrvanRTCEngineConfigObjc config;
  config.appId = "classes-test";
  config.signalingURL = "ws://127.0.0.1:9/unused";
  return config;
}

TEST(OrvanRTCEngineTest, ConnectionsAreMadeOnceAndKept) {
  OrvanRTCEngine engine;
  ASSERT_TRUE(engine.isValid());
  const auto main = engine.defaultConnection();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(engine.defaultConnection(), main);
  EXPECT_EQ(engine.connectionWithId(""), main);
  EXPECT_FALSE(main->isNamed());
  EXPECT_EQ(main->engine(), &engine);
  const auto side = engine.connectionWithId("side");
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(engine.connectionWithId("side"), side);
  EXPECT_NE(side, main);
  EXPECT_TRUE(side->isNamed());
  EXPECT_EQ(side->connectionId(), "side");
}

TEST(OrvanRTCEngineTest, InitialisationComesFirstAndArgumentsAreCheckedBeforeTheEngine) {
  OrvanRTCEngine engine;
  const auto main = engine.defaultConnection();
  EXPECT_FALSE(main->joinChannel("room", "me", "token", 0, nullptr)) << "not initialised yet";
  EXPECT_FALSE(engine.initializeWithConfig(nullptr));
  const OrvanRTCEngineConfigObjc config = OfflineConfig();
  ASSERT_TRUE(engine.initializeWithConfig(&config));
  EXPECT_FALSE(main->joinChannel("", "me", "token", 0, nullptr));
  EXPECT_FALSE(main->joinChannel("room", "", "token", 0, nullptr));
  EXPECT_FALSE(engine.setVideoEncoderConfig(nullptr));
  const OrvanRTCVideoEncoderConfigObjc encoder = OrvanRTCVideoEncoderConfigObjc::defaultConfig();
  EXPECT_TRUE(engine.setVideoEncoderConfig(&encoder));
  EXPECT_FALSE(main->updateChannelOptions(nullptr));
  EXPECT_EQ(main->sendMessage("", "peer"), 1);
  EXPECT_EQ(main->sendData({}, "peer", true), 1);
  EXPECT_FALSE(main->sendClipboardTo("peer", std::nullopt));
  EXPECT_FALSE(main->renewToken(""));
  EXPECT_FALSE(main->isInChannel());
  EXPECT_FALSE(main->remoteStatsForUser("").has_value());
  EXPECT_FALSE(main->channelId().has_value());
  EXPECT_FALSE(engine.configurePeerServerWithDeviceId(""));
  EXPECT_FALSE(engine.connectToPeerServer("", "name", "key"));
  EXPECT_EQ(OrvanRTCEngine::descriptionForErrorCode(0), orvan_error_to_string(0));
}

TEST(OrvanRTCEngineTest, ShutdownLeavesEveryObjectWithoutAHandleOnce) {
  auto engine = std::make_unique<OrvanRTCEngine>();
  const OrvanRTCEngineConfigObjc config = OfflineConfig();
  ASSERT_TRUE(engine->initializeWithConfig(&config));
  const auto main = engine->defaultConnection();
  const auto side = engine->connectionWithId("side");
  auto callbacks = std::make_shared<OrvanRTCCallbacksObjc>();
  callbacks->onLeaveChannel = [](int) {};
  side->setCallbacks(callbacks);  // not in a channel: kept for the join
  EXPECT_EQ(side->cbs(), callbacks);
  engine->setOnDataReceived([](const std::string&, const std::vector<uint8_t>&) {});
  engine->setPeerCallbacks(std::make_shared<OrvanRTCPeerCallbacksObjc>());
  EXPECT_TRUE(engine->onDataReceived());

  engine->shutdown();
  EXPECT_FALSE(engine->isValid());
  EXPECT_FALSE(engine->onDataReceived());
  EXPECT_EQ(engine->peerCbs(), nullptr);
  EXPECT_EQ(engine->defaultConnection(), main) << "the default connection stays";
  EXPECT_EQ(engine->connectionWithId("side"), nullptr);
  EXPECT_TRUE(engine->connectionIds().empty());
  EXPECT_FALSE(engine->captureGeometry().has_value());
  EXPECT_TRUE(engine->availableScreens().empty());
  EXPECT_FALSE(engine->setCameraEnabled(true));
  engine->setOnDataReceived([](const std::string&, const std::vector<uint8_t>&) {});
  EXPECT_FALSE(engine->onDataReceived()) << "nothing is stored without a handle";
  for (const auto& connection : {main, side}) {
    EXPECT_EQ(connection->engine(), nullptr);
    EXPECT_EQ(connection->cbs(), nullptr);
    EXPECT_EQ(connection->sendMessage("x", "peer"), 1);
    EXPECT_EQ(connection->sendData({1}, "peer", true), 1);
    EXPECT_FALSE(connection->joinChannel("room", "me", "token", 0, nullptr));
    EXPECT_FALSE(connection->leave());
    EXPECT_FALSE(connection->localStats().has_value());
    EXPECT_EQ(connection->publishState(), 0);
    connection->setCallbacks(callbacks);
    EXPECT_EQ(connection->cbs(), nullptr) << "not stored without a handle";
  }
  engine->shutdown();  // a second time: nothing
  engine.reset();
  EXPECT_EQ(main->sendMessage("x", "peer"), 1) << "a connection outlives its engine";
  MainQueue::runPending();
}

TEST(OrvanRTCEngineTest, DestroyingTheEngineShutsItDown) {
  std::shared_ptr<OrvanRTCConnection> kept;
  {
    OrvanRTCEngine engine;
    kept = engine.connectionWithId("side");
  }
  EXPECT_EQ(kept->engine(), nullptr);
  EXPECT_FALSE(kept->isInChannel());
  EXPECT_EQ(kept->sendMessage("x", "peer"), 1);
}

}  // namespace
}  // namespace orvan
