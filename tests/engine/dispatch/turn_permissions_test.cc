// TURN credentials from signaling payloads and the JOIN_OK publish permissions.
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "engine/engine_test_doubles.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;
using json = nlohmann::json;

class PermissionHandler : public RecordingHandler {
 public:
  void onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed,
                                       const std::string& source) override {
    record("permission(" + std::to_string(audioAllowed) + "," + std::to_string(videoAllowed) +
           "," + source + ")");
  }
};

class EngineTurnPermissionsTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = makeEngine();
    initialize(*engine_);
    engine_->setEventHandler(&handler_);
  }

  // Runs `task` on "engine_ctrl" as the signaling handlers do, rethrowing what it threw.
  void onCtrl(std::function<void()> task) {
    std::promise<void> done;
    engine_->postControl([&] {
      try {
        task();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    result.get();
  }

  void joinPermissions(const std::string& payload) {
    onCtrl([&] {
      engine_->publishPermissions().handleJoinPermissions(engine_->sessions().defaultSession(),
                                                          payload);
    });
  }

  std::vector<std::string> eventsAfterDrain() {
    engine_->drainCallbackQueue();
    return handler_.events();
  }

  // Outlives the engine, whose queued events may still reach it.
  PermissionHandler handler_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTurnPermissionsTest, TurnObjectReplacesTheRecordWholeAndOtherPayloadsKeepIt) {
  LogCapture logs;
  struct Step {
    std::string payload;
    std::vector<std::string> uris;
    std::string username;
    std::string credential;
  };
  const std::vector<Step> steps = {
      {R"({"turn":{"uris":["turn:a:3478","turns:b:5349"],"username":"u1","credential":"pw-one"}})",
       {"turn:a:3478", "turns:b:5349"}, "u1", "pw-one"},
      {R"({"turn":"turn:x"})", {"turn:a:3478", "turns:b:5349"}, "u1", "pw-one"},
      {R"({"noTurn":true})", {"turn:a:3478", "turns:b:5349"}, "u1", "pw-one"},
      {R"([{"turn":{}}])", {"turn:a:3478", "turns:b:5349"}, "u1", "pw-one"},
      {R"({"turn":{"uris":["turn:c",7,"turn:d",null],"username":"u2","expires":99}})",
       {"turn:c", "turn:d"}, "u2", ""},
      {R"({"turn":{"uris":["turn:e"],"username":5,"credential":"pw-two"}})", {"turn:e"}, "",
       "pw-two"},
      {R"({"turn":{"uris":"turn:f","credential":"pw-three"}})", {}, "", "pw-three"},
  };
  for (const Step& step : steps) {
    onCtrl([&] { engine_->turnStore().parseTurnCredentials(json::parse(step.payload)); });
    const internal::TurnCredentials turn = engine_->turnStore().turnCredentials();
    EXPECT_EQ(turn.uris, step.uris) << step.payload;
    EXPECT_EQ(turn.username, step.username) << step.payload;
    EXPECT_EQ(turn.credential, step.credential) << step.payload;
  }
  EXPECT_TRUE(logs.contains("TURN credentials received: 2 URIs, username=u1"));
  EXPECT_TRUE(logs.contains("TURN credentials received: 2 URIs, username=u2"));
  EXPECT_EQ(logs.count("TURN credentials received"), 4);
  for (const char* secret : {"pw-one", "pw-two", "pw-three"}) {
    EXPECT_FALSE(logs.contains(secret)) << "a TURN password reached the log";
  }
}

TEST_F(EngineTurnPermissionsTest, JoinPermissionsTellTheApplicationOnlyWhatChanged) {
  LogCapture logs;
  struct Step {
    std::string payload;
    bool audio;
    bool video;
    std::vector<std::string> events;
  };
  const std::vector<Step> steps = {
      {R"({"publishAudioAllowed":false,"publishVideoAllowed":true})", false, true,
       {"permission(0,1,join)"}},
      {R"({"publishAudioAllowed":false,"publishVideoAllowed":true})", false, true, {}},
      {R"({"other":1})", false, true, {}},  // members absent: current values kept
      {"not json", false, true, {}},
      {R"([false])", false, true, {}},
      {R"({"publishVideoAllowed":false})", false, false, {"permission(0,0,join)"}},
      {R"({"publishAudioAllowed":true,"publishVideoAllowed":true})", true, true,
       {"permission(1,1,join)"}},
  };
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    joinPermissions(step.payload);
    expected.insert(expected.end(), step.events.begin(), step.events.end());
    EXPECT_EQ(eventsAfterDrain(), expected) << step.payload;
    const auto session = engine_->sessions().defaultSession();
    EXPECT_EQ(session->audioAllowed(), step.audio) << step.payload;
    EXPECT_EQ(session->videoAllowed(), step.video) << step.payload;
  }
  EXPECT_TRUE(logs.contains("[Admin] JOIN permission snapshot audioAllowed=0 videoAllowed=1"));
}

TEST_F(EngineTurnPermissionsTest, NonBooleanPermissionEndsTheJoinOkWithoutApplyingAnything) {
  for (const char* payload : {R"({"publishAudioAllowed":"no","publishVideoAllowed":false})",
                              R"({"publishAudioAllowed":true,"publishVideoAllowed":0})"}) {
    EXPECT_THROW(joinPermissions(payload), json::type_error) << payload;
  }
  const auto session = engine_->sessions().defaultSession();
  EXPECT_TRUE(session->audioAllowed());
  EXPECT_TRUE(session->videoAllowed());
  EXPECT_TRUE(eventsAfterDrain().empty());
}

}  // namespace
}  // namespace orvan::test
