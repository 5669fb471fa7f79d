// Event delivery: which handler receives an event, on which thread, in which
// order, and which queued events are cancelled.
#include <string>
#include <vector>

#include "engine/engine_test_doubles.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;

void PostJoined(Engine& engine, const Engine::SessionPtr& session, const std::string& user) {
  engine.postEvent(session, [user](IEngineEventHandler* h) { h->onUserJoined(user, 0); });
}

class EngineEventsTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = makeEngine();
    initialize(*engine_);
  }

  std::unique_ptr<Engine> engine_;
  RecordingHandler first_;
  RecordingHandler second_;
};

TEST_F(EngineEventsTest, EventsReachTheHandlerInPostingOrderOnTheCallbackThread) {
  engine_->setEventHandler(&first_);
  const auto session = engine_->sessions().defaultSession();
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    PostJoined(*engine_, session, std::to_string(i));
    expected.push_back("joined:" + std::to_string(i));
  }
  engine_->drainCallbackQueue();
  EXPECT_EQ(first_.events(), expected);
  for (const std::string& thread : first_.threads()) EXPECT_EQ(thread, "engine_cb");
}

TEST_F(EngineEventsTest, NullHandlerCancelsQueuedEventsEvenForAHandlerInstalledRightAfter) {
  engine_->setEventHandler(&first_);
  const auto session = engine_->sessions().defaultSession();
  auto gate = holdCallbackQueue(*engine_);
  for (int i = 0; i < 10; ++i) PostJoined(*engine_, session, std::to_string(i));
  engine_->setEventHandler(nullptr);
  engine_->setEventHandler(&second_);
  gate->release();
  engine_->drainCallbackQueue();
  EXPECT_TRUE(first_.events().empty());
  EXPECT_TRUE(second_.events().empty());

  PostJoined(*engine_, session, "after");
  engine_->drainCallbackQueue();
  EXPECT_EQ(second_.events(), std::vector<std::string>{"joined:after"});
}

TEST_F(EngineEventsTest, ReplacingTheHandlerHandsQueuedEventsToTheNewOne) {
  engine_->setEventHandler(&first_);
  const auto session = engine_->sessions().defaultSession();
  auto gate = holdCallbackQueue(*engine_);
  PostJoined(*engine_, session, "a");
  PostJoined(*engine_, session, "b");
  engine_->setEventHandler(&second_);
  gate->release();
  engine_->drainCallbackQueue();
  EXPECT_TRUE(first_.events().empty());
  EXPECT_EQ(second_.events(), (std::vector<std::string>{"joined:a", "joined:b"}));
}

TEST_F(EngineEventsTest, PerConnectionHandlerTakesPrecedenceOverTheEngineWideOne) {
  RecordingHandler engineWide;
  engine_->setEventHandler(&engineWide);
  const auto other = engine_->sessions().ensureSession("room-b");
  ASSERT_EQ(engine_->setEventHandlerEx("room-b", &first_), ERR_OK);

  PostJoined(*engine_, other, "to-b");
  PostJoined(*engine_, engine_->sessions().defaultSession(), "to-default");
  engine_->postEvent([](IEngineEventHandler* h) { h->onUserJoined("engine-wide", 0); });
  engine_->drainCallbackQueue();
  EXPECT_EQ(first_.events(), std::vector<std::string>{"joined:to-b"});
  EXPECT_EQ(engineWide.events(),
            (std::vector<std::string>{"joined:to-default", "joined:engine-wide"}));

  // Detaching the connection's handler cancels what was queued for it and
  // sends later events back to the engine-wide handler.
  auto gate = holdCallbackQueue(*engine_);
  PostJoined(*engine_, other, "queued-for-b");
  ASSERT_EQ(engine_->setEventHandlerEx("room-b", nullptr), ERR_OK);
  PostJoined(*engine_, other, "after-detach");
  gate->release();
  engine_->drainCallbackQueue();
  EXPECT_EQ(first_.events(), std::vector<std::string>{"joined:to-b"});
  EXPECT_EQ(engineWide.events().back(), "joined:after-detach");
}

TEST_F(EngineEventsTest, NullEngineHandlerAlsoDetachesPerConnectionHandlers) {
  const auto other = engine_->sessions().ensureSession("room-b");
  ASSERT_EQ(engine_->setEventHandlerEx("room-b", &first_), ERR_OK);
  auto gate = holdCallbackQueue(*engine_);
  PostJoined(*engine_, other, "queued");
  engine_->setEventHandler(nullptr);
  gate->release();
  engine_->drainCallbackQueue();
  EXPECT_TRUE(first_.events().empty());
  EXPECT_FALSE(engine_->hasEventHandler(other));
}

TEST_F(EngineEventsTest, SetEventHandlerExAnswersByConnection) {
  LogCapture log;
  EXPECT_EQ(engine_->setEventHandlerEx("never-joined", &first_), ERR_NOT_IN_CHANNEL);
  EXPECT_TRUE(log.contains("setEventHandlerEx: connection not created yet: never-joined"));
  EXPECT_EQ(engine_->setEventHandlerEx("", &first_), ERR_OK);
  EXPECT_TRUE(log.contains("[default] per-connection event handler installed"));
  EXPECT_EQ(engine_->sessions().defaultSession()->slot().handler(), &first_);
  EXPECT_FALSE(engine_->hasEngineEventHandler());
  EXPECT_EQ(engine_->setEventHandlerEx("default", nullptr), ERR_OK);
  EXPECT_TRUE(log.contains("[default] per-connection event handler detached"));
}

TEST_F(EngineEventsTest, EngineWideEventsReachEachDistinctHandlerOnce) {
  engine_->setEventHandler(&first_);
  engine_->sessions().ensureSession("room-b");
  engine_->sessions().ensureSession("room-c");
  ASSERT_EQ(engine_->setEventHandlerEx("", &first_), ERR_OK);
  ASSERT_EQ(engine_->setEventHandlerEx("room-b", &first_), ERR_OK);
  ASSERT_EQ(engine_->setEventHandlerEx("room-c", &second_), ERR_OK);
  LogCapture log;
  engine_->notifyError(ERR_INTERNAL_ERROR, "disk full");
  engine_->drainCallbackQueue();
  EXPECT_EQ(first_.events(), std::vector<std::string>{"error:900:disk full"});
  EXPECT_EQ(second_.events(), std::vector<std::string>{"error:900:disk full"});
  EXPECT_TRUE(log.contains("Error [900]: disk full"));
}

TEST_F(EngineEventsTest, InputTasksRunOnTheInputQueueAndTheirDelayIsSummarisedEvery500) {
  LogCapture log;
  std::atomic<int> ran{0};
  for (int i = 0; i < 499; ++i) engine_->postInput([&ran] { ++ran; });
  engine_->drainCallbackQueue();
  EXPECT_EQ(ran.load(), 499);
  EXPECT_FALSE(log.contains("[input] queue hop over"));

  std::string thread;
  engine_->postInput([&thread] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    thread = name;
  });
  engine_->drainCallbackQueue();
  EXPECT_EQ(thread, "engine_input");
  EXPECT_EQ(log.count("[input] queue hop over 500 events: avg="), 1);
  EXPECT_EQ(engine_->inputQueueStats().count, 500u);
}

}  // namespace
}  // namespace orvan::test
