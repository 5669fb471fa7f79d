// Channel sessions: the registry, the in-channel flag with sleep prevention,
// identity and options, connection-state and error reports.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_doubles.h"
#include "platform/sleep_prevention.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;

class EngineSessionsTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = makeEngine();
    initialize(*engine_);
  }
  // Runs `work` on "engine_ctrl" and waits for it.
  void onCtrl(const std::function<void()>& work) {
    engine_->postControl(work);
    engine_->drainCallbackQueue();
  }

  std::unique_ptr<Engine> engine_;
  RecordingHandler handler_;
};

TEST_F(EngineSessionsTest, DefaultSessionExistsFromConstructionAndAnEmptyIdAddressesIt) {
  auto fresh = makeEngine();
  const auto session = fresh->sessions().sessionFor("");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->connectionId(), "default");
  EXPECT_EQ(fresh->sessions().sessionFor("default"), session);
  EXPECT_EQ(fresh->sessions().ensureSession(""), session);
  EXPECT_EQ(fresh->sessions().sessionFor("other"), nullptr);
  EXPECT_TRUE(fresh->connectionIds().empty());
}

TEST_F(EngineSessionsTest, InChannelFlagKeepsTheMachineAwakeWhileAnySessionIsInAChannel) {
  auto* sleep = new internal::RecordingSleepAssertionBackend();
  internal::SetSleepAssertionBackend(std::unique_ptr<internal::ISleepAssertionBackend>(sleep));
  const auto a = engine_->sessions().defaultSession();
  const auto b = engine_->sessions().ensureSession("b-room");

  EXPECT_FALSE(engine_->sessions().setInChannel(a, true));
  EXPECT_TRUE(internal::IsSystemSleepPrevented());
  EXPECT_EQ(sleep->lastName(), "Orvanet call in progress");
  EXPECT_TRUE(engine_->sessions().setInChannel(a, true));  // unchanged: nothing asked of the system
  EXPECT_EQ(sleep->takes(), 1);

  engine_->sessions().setInChannel(b, true);
  EXPECT_EQ(engine_->connectionIds(), (std::vector<std::string>{"b-room", "default"}));
  engine_->sessions().setInChannel(a, false);
  EXPECT_TRUE(internal::IsSystemSleepPrevented());
  EXPECT_EQ(engine_->connectionIds(), std::vector<std::string>{"b-room"});
  EXPECT_TRUE(engine_->isInChannel("b-room"));
  EXPECT_FALSE(engine_->isInChannel(""));
  EXPECT_FALSE(engine_->isInChannel("unknown"));

  EXPECT_TRUE(engine_->sessions().setInChannel(b, false));
  EXPECT_FALSE(internal::IsSystemSleepPrevented());
  EXPECT_EQ(sleep->releases(), 1);
}

TEST_F(EngineSessionsTest, TwoEnginesKeepTheMachineAwakeUntilTheLastCallEnds) {
  auto* sleep = new internal::RecordingSleepAssertionBackend();
  internal::SetSleepAssertionBackend(std::unique_ptr<internal::ISleepAssertionBackend>(sleep));
  auto other = makeEngine();

  engine_->sessions().setInChannel(engine_->sessions().defaultSession(), true);
  other->sessions().setInChannel(other->sessions().defaultSession(), true);
  engine_->sessions().setInChannel(engine_->sessions().defaultSession(), false);
  EXPECT_TRUE(internal::IsSystemSleepPrevented()) << "the other engine is still in a call";
  EXPECT_EQ(sleep->releases(), 0);

  other->sessions().setInChannel(other->sessions().defaultSession(), false);
  EXPECT_FALSE(internal::IsSystemSleepPrevented());
  EXPECT_EQ(sleep->takes(), 1);
  EXPECT_EQ(sleep->releases(), 1);
}

TEST_F(EngineSessionsTest, ConnectionStatesAndErrorsReachTheHandlerAsPosted) {
  engine_->setEventHandler(&handler_);
  const auto session = engine_->sessions().defaultSession();
  LogCapture log;
  engine_->updateConnectionState(session, CONNECTION_STATE_CONNECTING, 0, "");
  engine_->updateConnectionState(session, CONNECTION_STATE_CONNECTING, 0, "");  // repeats are posted
  engine_->updateConnectionState(session, CONNECTION_STATE_FAILED, 4401, "");
  engine_->notifyError(session, ERR_INVALID_TOKEN, "token expired");
  engine_->notifyError(nullptr, ERR_SIGNALING_ERROR, "no session");
  engine_->drainCallbackQueue();
  EXPECT_EQ(handler_.events(),
            (std::vector<std::string>{"state:1:0:", "state:1:0:", "state:4:4401:",
                                      "error:300:token expired", "error:103:no session"}));
  EXPECT_TRUE(log.contains("Error [300] on default: token expired"));
  EXPECT_TRUE(log.contains("Error [103] on (no session): no session"));
}

TEST_F(EngineSessionsTest, ReportsWithoutAnyHandlerAreNotKeptForALaterOne) {
  const auto session = engine_->sessions().defaultSession();
  engine_->updateConnectionState(session, CONNECTION_STATE_CONNECTING, 0, "");
  engine_->notifyError(session, ERR_CONNECTION_LOST, "gone");
  engine_->setEventHandler(&handler_);
  engine_->drainCallbackQueue();
  EXPECT_TRUE(handler_.events().empty());
}

TEST_F(EngineSessionsTest, IdentityIsReadThroughThePublishedRecord) {
  const auto session = engine_->sessions().ensureSession("room-b");
  onCtrl([&] { session->setJoinIdentity("channel-1", "alice", ""); });
  EXPECT_EQ(engine_->getChannelId("room-b"), "");  // not yet published
  onCtrl([&] { session->publishIdentity(); });
  EXPECT_EQ(engine_->getChannelId("room-b"), "channel-1");
  EXPECT_EQ(engine_->getUserId("room-b"), "alice");
  EXPECT_EQ(engine_->getUserId("unknown"), "");
}

TEST_F(EngineSessionsTest, OptionsAreSwappedWholeSoReadersNeverSeeAMix) {
  const auto session = engine_->sessions().defaultSession();
  ChannelMediaOptions allOn;
  ChannelMediaOptions allOff{false, false, false, false, false, false, false, true, 7};
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      const ChannelMediaOptions seen = session->options();
      if (!(seen == allOn) && !(seen == allOff)) ++mixed;
    }
  });
  for (int i = 0; i < 20000; ++i) session->setOptions(i % 2 == 0 ? allOff : allOn);
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(EngineSessionsTest, MediaOptionsAndPublishStateReadTheSessionsLiveValues) {
  EXPECT_EQ(engine_->getChannelMediaOptions("unknown"), ChannelMediaOptions{});

  const auto session = engine_->sessions().defaultSession();
  ChannelMediaOptions stored;
  stored.autoSubscribeVideo = false;
  stored.reserved = 3;
  session->setOptions(stored);
  session->setPublishStream(false);
  session->setRemoteVideoOffByDefault(true);
  ChannelMediaOptions expected = stored;
  expected.publishStream = false;
  expected.subscribeRemoteVideo = false;
  EXPECT_EQ(engine_->getChannelMediaOptions(""), expected);

  session->setPublishState(PUBLISH_STATE_PUBLISHING);
  session->setPublishLimit(6);
  session->setCallType(GROUP);
  EXPECT_EQ(engine_->getPublishState(""), PUBLISH_STATE_NOT_PUBLISHING);  // not in channel
  engine_->sessions().setInChannel(session, true);
  EXPECT_EQ(engine_->getPublishState(""), PUBLISH_STATE_PUBLISHING);
  EXPECT_EQ(engine_->getConferencePublishLimit(""), 6);
  session->setCallType(MESH);
  EXPECT_EQ(engine_->getPublishState(""), PUBLISH_STATE_NOT_PUBLISHING);
  EXPECT_EQ(engine_->getConferencePublishLimit(""), 0);
}

}  // namespace
}  // namespace orvan::test
