// What a session receives (per-user mutes over the subscribe switches, the
// local receive reports, subscribe states, GROUP stream types and dual
// stream) and the local audio rules (microphone, scrambling key, volume
// interval), on an engine with fake devices.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "engine/engine_test_doubles.h"
#include "engine/media/local_audio.h"
#include "engine/media/remote_media.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;

class ReceiveHandler : public RecordingHandler {
 public:
  void onQoeLocalReceiveChanged(const std::string& userId, bool isVideo, bool enabled) override {
    record(std::string(isVideo ? "video(" : "audio(") + userId + "," + (enabled ? "on" : "off") +
           ")");
  }
  void onSubscribeStateChanged(const std::string& userId, SubscribeState state,
                               SubscribeStateReason reason) override {
    record("subscribe(" + userId + "," + std::to_string(state) + "," + std::to_string(reason) +
           ")");
  }
};

class RemoteMediaTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = makeEngine();
    initialize(*engine_);
    engine_->setEventHandler(&handler_);
  }

  void onCtrl(const std::function<void()>& task) { RunOnControlThread(*engine_, task); }


  // Every event so far, once the queues ran dry.
  std::vector<std::string> events() {
    engine_->drainCallbackQueue();
    return handler_.events();
  }

  Engine::SessionPtr session(CallType type, ChannelMediaOptions options = {}) {
    auto s = engine_->sessions().ensureSession("default");
    s->setCallType(type);
    s->setOptions(options);
    s->setRemoteAudioOffByDefault(!options.subscribeRemoteAudio);
    s->setRemoteVideoOffByDefault(!options.subscribeRemoteVideo);
    return s;
  }

  ReceiveHandler handler_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(RemoteMediaTest, UserMuteWinsOverAutoSubscribeAndTheSessionSwitchWinsOverBoth) {
  struct Case {
    bool subscribe;
    bool autoSubscribe;
    int mute;  // -1 none, 0 unmuted, 1 muted
    bool received;
  };
  const Case cases[] = {
      {true, true, -1, true},  {true, false, -1, false}, {true, false, 0, true},
      {true, true, 1, false},  {false, true, -1, false}, {false, true, 0, false},
  };
  for (const Case& c : cases) {
    ChannelMediaOptions options;
    options.subscribeRemoteVideo = c.subscribe;
    options.autoSubscribeVideo = c.autoSubscribe;
    const auto s = session(ONE_TO_ONE, options);
    s->withMedia([&](ChannelSession::MediaState& media) {
      media.remoteVideoMuted.clear();
      if (c.mute >= 0) media.remoteVideoMuted["bob"] = c.mute == 1;
    });
    EXPECT_EQ(engine_->remoteMedia().receivesVideo(*s, "bob"), c.received)
        << c.subscribe << c.autoSubscribe << c.mute;
    EXPECT_TRUE(engine_->remoteMedia().receivesAudio(*s, "bob"));
  }
}

TEST_F(RemoteMediaTest, MutesAreCheckedStoredOnceAndReportedAsLocalReceiveChanges) {
  ChannelMediaOptions options;
  options.subscribeRemoteAudio = false;
  const auto s = session(ONE_TO_ONE, options);
  EXPECT_EQ(engine_->muteRemoteVideoStream("bob", true, "nowhere"), ERR_NOT_IN_CHANNEL);
  // Audio was not subscribed at join: it cannot be opened for one user.
  EXPECT_EQ(engine_->muteRemoteAudioStream("bob", false, ""), ERR_INVALID_STATE);
  EXPECT_EQ(engine_->muteRemoteAudioStream("bob", true, ""), ERR_OK);

  EXPECT_EQ(engine_->muteRemoteVideoStream("bob", true, ""), ERR_OK);
  EXPECT_EQ(engine_->muteRemoteVideoStream("bob", true, ""), ERR_OK);  // unchanged: silent
  EXPECT_EQ(engine_->muteRemoteVideoStream("carol", false, ""), ERR_OK);  // as before: silent
  EXPECT_EQ(engine_->muteRemoteVideoStream("bob", false, ""), ERR_OK);
  // The default audio off is reported once, then only bob's video changes.
  EXPECT_EQ(events(), (std::vector<std::string>{"audio(,off)", "video(bob,off)",
                                                "video(bob,on)"}));
  // Applying again with nothing changed reports nothing.
  onCtrl([&] { engine_->remoteMedia().applyRemoteMediaOptions(s); });
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(RemoteMediaTest, SubscribeStateRepeatsAreSilentExceptForABoundSlot) {
  const auto s = session(GROUP);
  IRemoteMedia& remote = engine_->remoteMedia();
  remote.setSubscribeState(s, "bob", SUBSCRIBE_STATE_SUBSCRIBED, SUBSCRIBE_REASON_SUBSCRIBED);
  remote.setSubscribeState(s, "bob", SUBSCRIBE_STATE_SUBSCRIBED, SUBSCRIBE_REASON_SUBSCRIBED);
  remote.setSubscribeState(s, "bob", SUBSCRIBE_STATE_SUBSCRIBED, SUBSCRIBE_REASON_SLOT_BOUND);
  remote.setSubscribeState(s, "bob", SUBSCRIBE_STATE_NOT_SUBSCRIBED, SUBSCRIBE_REASON_USER_LEFT);
  remote.setSubscribeState(s, "bob", SUBSCRIBE_STATE_NOT_SUBSCRIBED, SUBSCRIBE_REASON_USER_LEFT);
  remote.setSubscribeState(s, "", SUBSCRIBE_STATE_SUBSCRIBED, SUBSCRIBE_REASON_SUBSCRIBED);
  EXPECT_EQ(events(), (std::vector<std::string>{"subscribe(bob,2,1)", "subscribe(bob,2,5)",
                                                "subscribe(bob,0,3)"}));
}

TEST_F(RemoteMediaTest, StreamTypesNeedAGroupControllerAndDualStreamIsSetBeforeJoining) {
  const auto s = session(ONE_TO_ONE);
  EXPECT_EQ(engine_->setRemoteVideoStreamType("bob", VIDEO_STREAM_LOW, ""), ERR_INVALID_STATE);
  EXPECT_EQ(engine_->setRemoteDefaultVideoStreamType(VIDEO_STREAM_LOW, ""), ERR_INVALID_STATE);
  EXPECT_EQ(engine_->setRemoteVideoStreamType("bob", VIDEO_STREAM_LOW, "nowhere"),
            ERR_NOT_IN_CHANNEL);
  EXPECT_TRUE(engine_->getParticipants("").empty());

  auto group = std::make_shared<FakeGroupSessionController>();
  s->setCallType(GROUP);
  s->setGroup(group);
  EXPECT_EQ(engine_->setRemoteVideoStreamType("bob", VIDEO_STREAM_LOW, ""), ERR_OK);
  EXPECT_EQ(engine_->setRemoteVideoStreamType("unknown", VIDEO_STREAM_HIGH, ""),
            ERR_INVALID_ARGUMENT);
  EXPECT_EQ(engine_->setRemoteDefaultVideoStreamType(VIDEO_STREAM_HIGH, ""), ERR_OK);
  EXPECT_EQ(group->streamTypes, (std::vector<std::string>{"bob:low", "unknown:high", "*:high"}));
  const auto participants = engine_->getParticipants("");
  ASSERT_EQ(participants.size(), 1u);
  EXPECT_EQ(participants[0].userId, "carol");

  // Low stream sizes: both or neither, never negative; rounded down to even.
  EXPECT_EQ(engine_->enableDualStreamMode(true, 640, 0, 15, 300), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(engine_->enableDualStreamMode(true, 640, 360, -1, 300), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(engine_->enableDualStreamMode(true, 641, 361, 15, 300), ERR_OK);
  const DualStreamSettings stored = engine_->remoteMedia().dualStream();
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.width, 640);
  EXPECT_EQ(stored.height, 360);
  EXPECT_TRUE(engine_->dualStreamEnabled());
  engine_->sessions().setInChannel(s, true);
  EXPECT_EQ(engine_->enableDualStreamMode(false, 0, 0, 0, 0), ERR_INVALID_STATE);
  EXPECT_TRUE(engine_->dualStreamEnabled());
  engine_->sessions().setInChannel(s, false);
  s->setGroup(nullptr);
}

TEST_F(RemoteMediaTest, XorKeyIsCheckedAndKeptUntilAValidOneReplacesIt) {
  EXPECT_EQ(engine_->setXorKey("00112233445566778899aabbccddeeff"), ERR_OK);
  for (const char* bad : {"abc", "zz", "0g", std::string(66, 'a').c_str()}) {
    EXPECT_EQ(engine_->setXorKey(bad), ERR_INVALID_ARGUMENT) << bad;
  }
  EXPECT_EQ(engine_->getXorKey(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(engine_->setXorKey(""), ERR_OK);
  EXPECT_EQ(engine_->getXorKey(), "");
}

TEST_F(RemoteMediaTest, LocalAudioGoesOutOnlyWithASourcePublishedAndPermitted) {
  const auto s = session(ONE_TO_ONE);
  ILocalAudio& audio = engine_->localAudio();
  EXPECT_FALSE(audio.audioOut(s));  // the microphone starts off
  engine_->setMicrophoneEnabled(true);
  EXPECT_TRUE(engine_->isMicrophoneEnabled());
  EXPECT_TRUE(audio.audioOut(s));
  s->setPublishAudio(false);
  EXPECT_FALSE(audio.audioOut(s));
  s->setPublishAudio(true);
  s->withMedia([](ChannelSession::MediaState& media) { media.audioAllowed = false; });
  EXPECT_FALSE(audio.audioOut(s));
  engine_->setMicrophoneEnabled(false);

  struct Interval {
    int32_t requested;
    int32_t used;
  };
  for (const Interval& c : {Interval{0, 0}, Interval{-5, 0}, Interval{50, 100},
                            Interval{100, 100}, Interval{250, 250}}) {
    EXPECT_EQ(audio.volumeIndicationInterval(c.requested), c.used) << c.requested;
  }
}

}  // namespace
}  // namespace orvan::test
