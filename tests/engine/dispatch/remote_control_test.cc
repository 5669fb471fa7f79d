// CONTROL both ways: a member's announcement turned into remote media state
// and events (fed to the dispatcher), and what the local user announces
// (read by a hand-driven member of a real signaling server).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/calls/call_session.h"
#include "engine/engine_room_test_support.h"
#include "engine/sessions/group_call_setup.h"
#include "signaling/message_codec.h"
#include "support/signal_server_process.h"
#include "support/ws_test_client.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using Events = std::vector<std::string>;

// Remembers what the engine told it about each participant.
class RecordingGroupController : public FakeGroupSessionController {
 public:
  void setParticipantLowStream(const std::string& userId, int32_t lowStream) override {
    calls.push_back("low:" + userId + ":" + std::to_string(lowStream));
  }
  void setParticipantPublishing(const std::string& userId, bool publishing) override {
    calls.push_back("pub:" + userId + ":" + (publishing ? "1" : "0"));
  }
  std::vector<std::string> calls;  // "engine_ctrl" only
};

class RemoteControlTest : public RoomHandlersTest {
 protected:
  void setStates(const std::string& user, RemoteVideoState video, RemoteAudioState audio) {
    onCtrl([&] {
      engine_->participants().setRemoteVideoState(session_, user, video, REMOTE_REASON_INTERNAL);
      engine_->participants().setRemoteAudioState(session_, user, audio, REMOTE_REASON_INTERNAL);
    });
  }
};

TEST_F(RemoteControlTest, EventsComeInTheirFixedOrder) {
  eventsOf("CONTROL", "bob", {{"video", true}, {"audio", true}, {"videoSource", "camera"}});
  setStates("bob", REMOTE_VIDEO_STATE_DECODING, REMOTE_AUDIO_STATE_DECODING);

  EXPECT_EQ(eventsOf("CONTROL", "bob",
                     {{"video", false},
                      {"videoOffReason", "background"},
                      {"audio", false},
                      {"videoSource", "SCREEN"}}),
            (Events{"videoEnabled:bob:0", "audioEnabled:bob:0", "screen:bob:1",
                    "videoState:bob:0:6", "audioState:bob:0:2"}));
  // The same announcement again changes nothing.
  EXPECT_EQ(eventsOf("CONTROL", "bob",
                     {{"video", false}, {"audio", false}, {"videoSource", "screen"}}),
            Events{});
}

TEST_F(RemoteControlTest, VideoOffReasonsAreRecognisedExactly) {
  struct Case {
    json reason;
    int expected;
  };
  const Case cases[] = {{"background", 6}, {"unavailable", 7}, {"BACKGROUND", 2},
                        {"user", 2},       {nullptr, 2},       {7, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.dump());
    deliver("CONTROL", "bob", {{"video", true}});
    setStates("bob", REMOTE_VIDEO_STATE_DECODING, REMOTE_AUDIO_STATE_STOPPED);
    json off = {{"video", false}};
    if (!c.reason.is_null()) off["videoOffReason"] = c.reason;
    EXPECT_EQ(eventsOf("CONTROL", "bob", off),
              (Events{"videoEnabled:bob:0", "videoState:bob:0:" + std::to_string(c.expected)}));
  }
}

TEST_F(RemoteControlTest, OnlyTheExactScreenSpellingsMeanTheScreen) {
  EXPECT_EQ(eventsOf("CONTROL", "bob", {{"videoSource", "SCREEN"}}), Events{"screen:bob:1"});
  EXPECT_EQ(eventsOf("CONTROL", "bob", {{"videoSource", "Screen"}}), Events{"screen:bob:0"});
  EXPECT_EQ(eventsOf("CONTROL", "bob", {{"videoSource", ""}}), Events{});
}

TEST_F(RemoteControlTest, UnusableAnnouncementsPostNothing) {
  LogCapture logs;
  EXPECT_EQ(eventsOf("CONTROL", kSelf, {{"video", false}}), Events{});
  EXPECT_EQ(eventsOf("CONTROL", "bob", {{"video", "off"}}), Events{});
  EXPECT_TRUE(logs.contains("Failed to parse signaling message"));
  onCtrl([&] { engine_->remoteControl().onRemoteControl(session_, "bob", "{not json"); });
  EXPECT_TRUE(logs.contains("Bad CONTROL payload"));
  EXPECT_TRUE(handler_.events().empty());
}

TEST_F(RemoteControlTest, GroupPublishingAndLowStreamReachParticipantsAndController) {
  session_->setCallType(GROUP);
  onCtrl([&] { session_->ensureCallSession(); });
  Participant bob;
  bob.userId = "bob";
  bob.publishing = 1;
  session_->callSession()->addOrUpdateParticipant(bob);
  auto controller = std::make_shared<RecordingGroupController>();
  session_->setGroup(controller);

  EXPECT_EQ(
      eventsOf("CONTROL", "bob", {{"publishing", false}, {"lowStream", true}, {"video", true}}),
      (Events{"remotePublish:bob:0", "videoEnabled:bob:1"}));
  const auto stored = session_->callSession()->getParticipant("bob");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->publishing, 0);
  EXPECT_EQ(stored->lowStream, 1);
  // A user without a participant entry: the controller hears it, the application does not.
  EXPECT_EQ(eventsOf("CONTROL", "carol", {{"publishing", false}, {"lowStream", 1}}), Events{});
  onCtrl([&] { session_->setGroup(nullptr); });
  EXPECT_EQ(controller->calls, (std::vector<std::string>{"low:bob:1", "pub:bob:0", "pub:carol:0"}));
}

// ---- what the local user announces ----

constexpr char kVhost[] = "control";

class LocalControlTest : public EngineTest {
 protected:
  static void SetUpTestSuite() { server_ = new SignalServerProcess(ORVAN_SIGNAL_SERVER); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->startError(); }
  void TearDown() override {
    if (engine_) engine_->release();
  }

  static std::string channel() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // bob, joined by hand first, so that he hears every CONTROL alice sends.
  void startBob(CallType type) {
    bob_ = std::make_unique<WsTestClient>();
    ASSERT_TRUE(bob_->connect(server_->url(), server_->mintToken(kVhost, channel(), "bob")));
    EnvelopeContext ctx;
    ctx.vhost = kVhost;
    ctx.channelName = channel();
    ctx.userId = "bob";
    ctx.callType = type;
    bob_->sendText(MessageCodec::encodeJoin(ctx, false, -1, -1, 1));
    ASSERT_TRUE(nextControl([](const json&) { return false; }, "JOIN_OK"));
  }

  // alice's engine, joined with `options`, camera switched on.
  void joinAlice(CallType type, ChannelMediaOptions options = {}) {
    internal::EngineServices s = services();
    s.signalingTimeSpeed = 5;
    engine_ = std::make_unique<InteractiveEngineImpl>(s);
    EngineConfig config;
    config.signalingURL = server_->url();
    initialize(*engine_, config);
    engine_->setEventHandler(&handler_);
    engine_->media().setCameraEnabledFlag(true);
    ASSERT_EQ(engine_->joinChannel(channel(), "alice",
                                   server_->mintToken(kVhost, channel(), "alice"), type, options),
              ERR_OK);
    ASSERT_TRUE(handler_.waitFor("joinSuccess:"));
    session_ = engine_->sessions().sessionFor("");
  }

  // The payload of the next CONTROL (or of `type`) bob receives that `match` accepts.
  std::optional<json> nextControl(const std::function<bool(const json&)>& match,
                                  const std::string& type = "CONTROL") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = bob_->receiveText(200);
      if (!text) continue;
      const json envelope = json::parse(*text, nullptr, false);
      if (envelope.value("type", "") != type) continue;
      const json payload = envelope.value("payload", json::object());
      if (type != "CONTROL" || match(payload)) return payload;
    }
    return std::nullopt;
  }

  void onCtrl(const std::function<void()>& work) {
    std::promise<void> done;
    engine_->postControl([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  static SignalServerProcess* server_;
  JoinRecorder handler_;
  std::unique_ptr<InteractiveEngineImpl> engine_;
  InteractiveEngineImpl::SessionPtr session_;
  std::unique_ptr<WsTestClient> bob_;
};

SignalServerProcess* LocalControlTest::server_ = nullptr;

TEST_F(LocalControlTest, AFailedCameraIsAnnouncedOffWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(startBob(ONE_TO_ONE));
  ASSERT_NO_FATAL_FAILURE(joinAlice(ONE_TO_ONE));
  struct Case {
    LocalVideoStateReason failure;
    const char* announced;
  };
  const Case cases[] = {{LOCAL_VIDEO_REASON_IN_BACKGROUND, "background"},
                        {LOCAL_VIDEO_REASON_DEVICE_BUSY, "unavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    onCtrl([&] {
      engine_->media().setLocalVideoState(session_, LOCAL_VIDEO_STATE_FAILED, c.failure);
      engine_->remoteControl().sendCameraState(session_);
    });
    const auto control = nextControl([&](const json& p) {
      return p.value("videoOffReason", "") == std::string(c.announced);
    });
    ASSERT_TRUE(control);
    // No microphone: nothing is sent at all, so the user does not publish.
    EXPECT_EQ(*control, (json{{"audio", false},
                              {"video", false},
                              {"videoSource", "camera"},
                              {"videoOffReason", c.announced},
                              {"publishing", false}}));
  }
}

TEST_F(LocalControlTest, AGroupMemberNotPublishingAnnouncesNothingSent) {
  ASSERT_NO_FATAL_FAILURE(startBob(GROUP));
  ChannelMediaOptions options;
  options.publishStream = false;
  ASSERT_NO_FATAL_FAILURE(joinAlice(GROUP, options));
  const auto control = nextControl([](const json&) { return true; });
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, (json{{"audio", false},
                            {"video", false},
                            {"videoSource", "camera"},
                            {"videoOffReason", "user"},
                            {"lowStream", false},
                            {"publishing", false}}));
}

TEST_F(LocalControlTest, APublishRequestIsGrantedByTheServersAnswer) {
  ASSERT_NO_FATAL_FAILURE(startBob(GROUP));
  ChannelMediaOptions options;
  options.publishStream = false;
  ASSERT_NO_FATAL_FAILURE(joinAlice(GROUP, options));
  onCtrl([&] {
    session_->setPublishStream(true);
    session_->setPublishLimit(3);
    engine_->adminControl().onPublishSwitchChanged(session_, true);
  });
  ASSERT_TRUE(handler_.waitFor("publishState:2:1"));
  EXPECT_LT(handler_.indexOf("publishState:1:0"), handler_.indexOf("publishState:2:1"));
  ASSERT_TRUE(nextControl([](const json& p) { return p.value("publishing", false); }));

  // Publishing: an audio change is announced alone.
  onCtrl([&] { engine_->remoteControl().sendAudioState(session_); });
  const auto audioOnly = nextControl([](const json& p) { return !p.contains("video"); });
  ASSERT_TRUE(audioOnly);
  EXPECT_EQ(*audioOnly, (json{{"audio", false}}));
}

// A JOIN that went out without publishing although the user wants to
// publish: under a publish limit the join settles as "requested", then the
// camera state goes to the room as the request, which the server answers.
TEST_F(LocalControlTest, AJoinSettledUnderALimitIsRequestedThenAnnounced) {
  ASSERT_NO_FATAL_FAILURE(startBob(GROUP));
  ChannelMediaOptions options;
  options.publishStream = false;
  ASSERT_NO_FATAL_FAILURE(joinAlice(GROUP, options));
  ASSERT_TRUE(nextControl([](const json& p) { return !p.value("publishing", true); }));
  const size_t before = handler_.events().size();
  onCtrl([&] {
    session_->setPublishStream(true);
    session_->setPublishLimit(3);
    GroupCallSetup(*engine_).settlePublish(session_);
  });
  const auto request = nextControl([](const json& p) { return p.value("publishing", false); });
  ASSERT_TRUE(request) << "no camera state announced";
  EXPECT_EQ(request->value("videoSource", ""), "camera");
  ASSERT_TRUE(handler_.waitFor("publishState:2:1"));
  const auto all = handler_.events();
  ASSERT_GE(all.size(), before + 2) << ::testing::PrintToString(all);
  EXPECT_EQ(all[before], "publishState:1:0") << ::testing::PrintToString(all);
}

}  // namespace
}  // namespace orvan::test
