// Where the one camera and one screen go across channel sessions, and the
// MESH send limits.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "engine/media/video_send_caps.h"
#include "engine/engine_test_doubles.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;
using internal::ComputeMeshSendCaps;
using internal::MeshSendInputs;
using internal::PeerSendCaps;

// What the routing asked of the camera; shared with the test.
struct CameraScript {
  std::mutex mutex;
  int32_t initResult = 0;
  int32_t startResult = 0;
  int32_t lastError = 0;
  std::vector<CaptureConfig> initializes;
  int starts = 0;
  int stops = 0;
  bool hasFrameCallback = false;
};

class ScriptedCamera : public FakeCameraCapturer {
 public:
  ScriptedCamera(std::shared_ptr<DeviceLog> log, std::shared_ptr<CameraScript> script)
      : FakeCameraCapturer(std::move(log)), script_(std::move(script)) {}
  int32_t initialize(const CaptureConfig& config) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->initializes.push_back(config);
    return script_->initResult;
  }
  int32_t startCapture() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->starts;
    return script_->startResult;
  }
  int32_t stopCapture() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->stops;
    return 0;
  }
  void setFrameCallback(FrameCallback callback) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->hasFrameCallback = static_cast<bool>(callback);
  }
  int32_t lastError() const override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->lastError;
  }

 private:
  std::shared_ptr<CameraScript> script_;
};

// Remembers the last value of each switch the routing sets (-1: never set).
class SwitchRecordingGroup : public FakeGroupSessionController {
 public:
  std::atomic<int> camera{-1};
  std::atomic<int> screenShare{-1};
  std::atomic<int> publishGate{-1};
  std::atomic<int> publishVideo{-1};

  void setCameraEnabled(bool on) override { camera = on; }
  void setScreenShareActive(bool on) override { screenShare = on; }
  void setPublishGateOpen(bool open) override { publishGate = open; }
  void setPublishVideoEnabled(bool on) override { publishVideo = on; }
};

class RoutingHandler : public RecordingHandler {
 public:
  void onPublishStateChanged(PublishState state, PublishStateReason reason) override {
    record("publish(" + std::to_string(state) + "," + std::to_string(reason) + ")");
  }
};

class MediaRouterTest : public EngineTest {
 protected:
  void SetUp() override {
    internal::EngineServices s = services();
    s.createCameraCapturer = [log = devices_, script = camera_]() -> std::unique_ptr<IVideoCapturer> {
      return std::make_unique<ScriptedCamera>(log, script);
    };
    engine_ = std::make_unique<Engine>(s);
    initialize(*engine_);
    engine_->setEventHandler(&handler_);
  }

  void onCtrl(const std::function<void()>& task) { RunOnControlThread(*engine_, task); }


  // A session of `type`, in channel or not, with the given options; a GROUP
  // session has a controller that does nothing.
  Engine::SessionPtr session(const std::string& id, CallType type, bool inChannel,
                             ChannelMediaOptions options = {}) {
    auto s = engine_->sessions().ensureSession(id);
    s->setCallType(type);
    if (type == GROUP) s->setGroup(std::make_shared<FakeGroupSessionController>());
    s->setOptions(options);
    s->setPublishVideo(options.publishVideo);
    engine_->sessions().setInChannel(s, inChannel);
    return s;
  }

  std::shared_ptr<SwitchRecordingGroup> attachGroup(const Engine::SessionPtr& s) {
    auto group = std::make_shared<SwitchRecordingGroup>();
    s->setGroup(group);
    return group;
  }

  static void allowVideo(const Engine::SessionPtr& s, bool allowed) {
    s->withMedia([allowed](ChannelSession::MediaState& media) { media.videoAllowed = allowed; });
  }

  std::shared_ptr<CameraScript> camera_ = std::make_shared<CameraScript>();
  // Outlives the engine, whose queued events may still reach it.
  RoutingHandler handler_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(MediaRouterTest, PeerSessionIsTheFirstInChannelOneToOneOrMeshByConnectionId) {
  const auto group = session("a-group", GROUP, true);
  const auto meshB = session("b-mesh", MESH, true);
  const auto oneC = session("c-one", ONE_TO_ONE, true);
  EXPECT_EQ(engine_->media().oneToOneSession(), meshB);
  engine_->sessions().setInChannel(meshB, false);
  EXPECT_EQ(engine_->media().oneToOneSession(), oneC);
  engine_->sessions().setInChannel(oneC, false);

  // None in channel: the default session, whatever its type and state.
  engine_->sessions().defaultSession()->setCallType(GROUP);
  EXPECT_EQ(engine_->media().oneToOneSession(), engine_->sessions().defaultSession());

  EXPECT_TRUE(engine_->media().anySessionInChannel(nullptr));
  EXPECT_FALSE(engine_->media().anySessionInChannel(group.get()));
}

TEST_F(MediaRouterTest, GroupCameraOwnerIsTheFirstGroupAllowedAndWillingToSendVideo) {
  EXPECT_EQ(engine_->media().groupCameraOwner(), nullptr);
  ChannelMediaOptions noVideo;
  noVideo.publishVideo = false;
  const auto a = session("a", GROUP, true, noVideo);
  const auto b = session("b", GROUP, true);
  const auto c = session("c", GROUP, true);
  session("0-out", GROUP, false);
  EXPECT_EQ(engine_->media().groupCameraOwner(), b);
  allowVideo(b, false);
  EXPECT_EQ(engine_->media().groupCameraOwner(), c);
  allowVideo(c, false);
  EXPECT_EQ(engine_->media().groupCameraOwner(), a) << "none qualifies: the first in channel";
}

TEST_F(MediaRouterTest, WhatEachSessionSendsFollowsCameraScreenAndPermissions) {
  ChannelMediaOptions separate;
  separate.separateScreenTrack = true;
  struct Case {
    const char* name;
    bool camera;
    bool sharing;
    int32_t source;
    bool meshSeparate;  // the peer session is MESH with its own screen track
    bool screenReplacesCamera;
    bool peerOut;
    bool ownerOut;
    bool otherGroupOut;
  };
  const std::vector<Case> cases = {
      {"camera only", true, false, 0, false, false, true, true, false},
      {"nothing on", false, false, 0, false, false, false, false, false},
      {"screen over the camera track", true, true, 1, false, true, true, true, true},
      {"screen on its own MESH track", true, true, 1, true, false, true, true, true},
      {"source screen, sharing stopped", true, false, 1, false, true, false, false, false},
      {"source screen on own track, sharing stopped", true, false, 1, true, false, true, true,
       false},
  };
  const auto peer = session("a-peer", MESH, true);
  const auto owner = session("b-group", GROUP, true);
  const auto other = session("c-group", GROUP, true);
  for (const Case& c : cases) {
    peer->setOptions(c.meshSeparate ? separate : ChannelMediaOptions{});
    engine_->media().setCameraEnabledFlag(c.camera);
    engine_->media().setScreenSharingFlag(c.sharing);
    engine_->media().setLocalVideoSource(c.source);
    EXPECT_EQ(engine_->media().screenReplacesCamera(), c.screenReplacesCamera) << c.name;
    EXPECT_EQ(engine_->media().videoOut(peer), c.peerOut) << c.name;
    EXPECT_EQ(engine_->media().videoOut(owner), c.ownerOut) << c.name;
    EXPECT_EQ(engine_->media().videoOut(other), c.otherGroupOut) << c.name;
  }
  // Permission and the publish switch gate every candidate.
  engine_->media().setScreenSharingFlag(true);
  allowVideo(peer, false);
  EXPECT_FALSE(engine_->media().videoOut(peer));
  owner->setPublishVideo(false);
  EXPECT_FALSE(engine_->media().videoOut(owner));
}

TEST_F(MediaRouterTest, EngineCameraRunsOnlyWithoutGroupSessionsAndStartsWithEncoderSize) {
  ChannelMediaOptions options;
  options.reserved = 7;
  engine_->sessions().defaultSession()->setOptions(options);
  engine_->media().setCameraEnabledFlag(true);
  onCtrl([&] { engine_->media().applyCameraDevices(); });
  ASSERT_TRUE(engine_->media().cameraRunning());
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    ASSERT_EQ(camera_->initializes.size(), 1u);
    const CaptureConfig& config = camera_->initializes[0];
    EXPECT_EQ(config.width, 640);  // the engine's default encoder configuration
    EXPECT_EQ(config.height, 360);
    EXPECT_EQ(config.fps, 20);
    EXPECT_EQ(config.facing, 7);
    EXPECT_TRUE(config.deviceId.empty());
    EXPECT_TRUE(camera_->hasFrameCallback);
  }
  onCtrl([&] { engine_->media().applyCameraDevices(); });
  EXPECT_EQ(camera_->initializes.size(), 1u) << "a running camera is not started again";

  // A GROUP call captures through its publisher: the engine camera stops and
  // only the owner's publisher gets the camera.
  const auto a = session("a", GROUP, true);
  const auto b = session("b", GROUP, true);
  const auto groupA = attachGroup(a);
  const auto groupB = attachGroup(b);
  onCtrl([&] { engine_->media().applyCameraDevices(); });
  EXPECT_FALSE(engine_->media().cameraRunning());
  EXPECT_EQ(camera_->stops, 1);
  EXPECT_FALSE(camera_->hasFrameCallback);
  EXPECT_EQ(groupA->camera, 1);
  EXPECT_EQ(groupB->camera, 0);

  engine_->media().setCameraEnabledFlag(false);
  onCtrl([&] { engine_->media().applyCameraDevices(); });
  EXPECT_EQ(groupA->camera, 0);
}

TEST_F(MediaRouterTest, CameraStartFailureMarksEverySessionFailedAndIsRetriedLater) {
  struct Case {
    int32_t initResult;
    int32_t startResult;
    int32_t lastError;
    LocalVideoStateReason reason;
    const char* log;
  };
  const std::vector<Case> cases = {
      {-1, 0, CAMERA_ERROR_PERMISSION_DENIED, LOCAL_VIDEO_REASON_NO_PERMISSION,
       "Camera not available (initialize=-1, startCapture=-1)"},
      {0, -3, CAMERA_ERROR_DEVICE_BUSY, LOCAL_VIDEO_REASON_DEVICE_BUSY,
       "Camera not available (initialize=0, startCapture=-3)"},
      {-2, 0, CAMERA_ERROR_DEVICE_LOST, LOCAL_VIDEO_REASON_CAPTURE_FAILURE,
       "Camera not available (initialize=-2, startCapture=-1)"},
  };
  session("other", ONE_TO_ONE, false);
  engine_->media().setCameraEnabledFlag(true);
  for (const Case& c : cases) {
    LogCapture logs;
    {
      std::lock_guard<std::mutex> lock(camera_->mutex);
      camera_->initResult = c.initResult;
      camera_->startResult = c.startResult;
      camera_->lastError = c.lastError;
    }
    for (const auto& s : engine_->sessions().sessionsSnapshot()) {
      engine_->media().setLocalVideoState(s, LOCAL_VIDEO_STATE_STOPPED, LOCAL_VIDEO_REASON_OK);
    }
    onCtrl([&] { engine_->media().applyCameraDevices(); });
    EXPECT_FALSE(engine_->media().cameraRunning());
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    for (const auto& s : engine_->sessions().sessionsSnapshot()) {
      s->withMedia([&](const ChannelSession::MediaState& media) {
        EXPECT_EQ(media.localVideoState, LOCAL_VIDEO_STATE_FAILED) << s->connectionId();
        EXPECT_EQ(media.localVideoReason, c.reason) << c.log;
      });
    }
  }
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    camera_->initResult = 0;
    camera_->startResult = 0;
  }
  onCtrl([&] { engine_->media().applyCameraDevices(); });
  EXPECT_TRUE(engine_->media().cameraRunning());
}

TEST_F(MediaRouterTest, ScreenGoesOnItsOwnMeshTrackOnlyWhenTheSessionSendsVideo) {
  ChannelMediaOptions separate;
  separate.separateScreenTrack = true;
  const auto peer = session("a-peer", MESH, true, separate);
  const auto group = session("b-group", GROUP, true);
  const auto controller = attachGroup(group);
  engine_->media().setScreenSharingFlag(true);
  engine_->media().setLocalVideoSource(1);

  LogCapture logs;
  onCtrl([&] { engine_->media().applyScreenShareToSessions(); });
  EXPECT_TRUE(engine_->media().meshScreenOnOwnTrack());
  EXPECT_FALSE(engine_->media().screenOnCameraTrack());
  EXPECT_EQ(controller->screenShare, 1);
  ASSERT_NE(engine_->media().screenFrameReceivers(), nullptr);
  EXPECT_EQ(engine_->media().screenFrameReceivers()->size(), 1u);
  EXPECT_TRUE(logs.waitFor("[Mesh] screen share on for 0 peer(s)"));

  peer->setPublishVideo(false);
  onCtrl([&] { engine_->media().applyScreenShareToSessions(); });
  EXPECT_FALSE(engine_->media().meshScreenOnOwnTrack());
  EXPECT_TRUE(engine_->media().screenOnCameraTrack());
  EXPECT_TRUE(logs.waitFor("[Mesh] screen share off for 0 peer(s)"));

  peer->setPublishVideo(true);
  peer->setOptions({});
  onCtrl([&] { engine_->media().applyScreenShareToSessions(); });
  EXPECT_FALSE(engine_->media().meshScreenOnOwnTrack());
  EXPECT_TRUE(engine_->media().screenOnCameraTrack()) << "without a separate track: over the camera";

  engine_->media().setScreenSharingFlag(false);
  onCtrl([&] { engine_->media().applyScreenShareToSessions(); });
  EXPECT_FALSE(engine_->media().screenOnCameraTrack());
  EXPECT_EQ(controller->screenShare, 0);
  EXPECT_TRUE(engine_->media().screenFrameReceivers()->empty());
  EXPECT_FALSE(engine_->media().screenWantedByAnySession());
}

TEST(MeshSendCaps, SplitsTheUplinkBudgetAndPicksTheCameraTier) {
  struct Case {
    const char* name;
    MeshSendInputs in;
    int32_t camera;
    int32_t screen;
    int32_t fps;
    double scale;
    bool screenContent;
  };
  // maxBitrate, peers, own screen track, screen on camera, uncapped, fps, long edge
  const std::vector<Case> cases = {
      {"3 peers, camera only", {1'200'000, 3, false, false, false, 30, 1280},
       1'000'000, 0, 24, 1.0, false},
      {"3 peers, own screen track", {1'200'000, 3, true, false, false, 30, 1280},
       300'000, 1'000'000, 15, 2.0, false},
      {"14 peers, own screen track", {1'200'000, 14, true, false, false, 30, 1280},
       100'000, 185'714, 15, 2.0, false},
      {"13 peers, own screen track", {1'200'000, 13, true, false, false, 30, 640},
       102'564, 205'128, 15, 1.0, false},
      {"1080p camera, 4 peers", {1'200'000, 4, false, false, false, 30, 1920},
       1'000'000, 0, 20, 2.0, false},
      {"6 peers, fps 10 kept", {1'200'000, 6, false, false, false, 10, 1280},
       666'666, 0, 10, 2.0, false},
      {"one peer, no tier", {1'200'000, 1, false, false, false, 30, 1920},
       1'000'000, 0, 30, 1.0, false},
      {"no peers yet", {0, 0, false, false, false, 0, 1280}, 1'000'000, 0, 0, 1.0, false},
      {"unset bitrate means 1.2 Mbps", {0, 5, false, false, false, 0, 960},
       800'000, 0, 20, 1.0, false},
      {"tiny bitrate floor", {10, 2, false, false, false, 30, 1280}, 1'000, 0, 24, 1.0, false},
      {"screen on the camera track", {1'200'000, 3, false, true, false, 30, 1920},
       1'000'000, 0, 15, 1.0, true},
      {"screen on the camera track, fps unset", {1'200'000, 3, false, true, false, 0, 1920},
       1'000'000, 0, 15, 1.0, true},
      {"uncapped, own screen track", {3'000'000, 8, true, false, true, 30, 1280},
       3'000'000, 3'000'000, 15, 2.0, false},
      {"uncapped, camera only", {3'000'000, 8, false, false, true, 30, 1280},
       3'000'000, 0, 15, 2.0, false},
  };
  for (const Case& c : cases) {
    const PeerSendCaps caps = ComputeMeshSendCaps(c.in);
    EXPECT_EQ(caps.videoMaxBps, c.camera) << c.name;
    EXPECT_EQ(caps.videoMinBps, 0) << c.name;
    EXPECT_EQ(caps.screenMaxBps, c.screen) << c.name;
    EXPECT_TRUE(caps.hasScreenCap) << c.name;
    EXPECT_EQ(caps.screenMaxFps, 15) << c.name;
    EXPECT_EQ(caps.videoMaxFps, c.fps) << c.name;
    EXPECT_DOUBLE_EQ(caps.scaleDown, c.scale) << c.name;
    EXPECT_EQ(caps.screenContent, c.screenContent) << c.name;
  }
}

TEST(MeshSendCaps, CameraLongEdgePrefersTheLastFrame) {
  EXPECT_EQ(internal::CameraLongEdge(1080, 1920, 1280, 720), 1920);
  EXPECT_EQ(internal::CameraLongEdge(0, 1920, 640, 480), 640);
  EXPECT_EQ(internal::CameraLongEdge(0, 0, 0, 720), 1280);
}

TEST_F(MediaRouterTest, MeshUncappedSettingLiftsTheLimitsOfTheLiveEngine) {
  session("a-peer", MESH, true);
  LogCapture logs;
  onCtrl([&] { engine_->media().applyVideoSendCaps(); });
  EXPECT_TRUE(logs.contains("[VideoBitratePolicy] mesh requested_bps=1200000 peers=0 sharing=0 "
                            "camera_bps=1000000 screen_bps=0"));
  writeInternalConfig(R"({"bwe": {"mesh_uncapped": "on"}})");
  onCtrl([&] { engine_->media().applyVideoSendCaps(); });
  EXPECT_TRUE(logs.contains("camera_bps=1200000 screen_bps=0"));
}

TEST_F(MediaRouterTest, UpdateMediaOptionsKeepsTheScreenTrackLayoutAndDrivesPublishState) {
  EXPECT_EQ(engine_->updateChannelMediaOptions({}, "nobody"), ERR_NOT_IN_CHANNEL);

  const auto group = session("g", GROUP, true);
  const auto controller = attachGroup(group);
  ChannelMediaOptions options;
  options.publishStream = false;
  options.publishVideo = false;
  options.subscribeRemoteAudio = false;
  options.separateScreenTrack = true;
  ASSERT_EQ(engine_->updateChannelMediaOptions(options, "g"), ERR_OK);
  engine_->drainCallbackQueue();
  EXPECT_FALSE(group->options().separateScreenTrack);
  EXPECT_FALSE(group->publishVideo());
  EXPECT_FALSE(group->publishStream());
  EXPECT_TRUE(group->remoteAudioOffByDefault());
  EXPECT_FALSE(group->remoteVideoOffByDefault());
  EXPECT_EQ(controller->publishVideo, 0);
  EXPECT_EQ(controller->publishGate, 0);

  options.publishStream = true;
  engine_->updateChannelMediaOptions(options, "g");  // no limit: granted at once
  engine_->drainCallbackQueue();
  group->setPublishLimit(2);
  options.publishStream = false;
  engine_->updateChannelMediaOptions(options, "g");
  options.publishStream = true;
  engine_->updateChannelMediaOptions(options, "g");  // limited: requested
  engine_->updateChannelMediaOptions(options, "g");  // unchanged wish: nothing
  engine_->drainCallbackQueue();
  EXPECT_EQ(handler_.events(), (std::vector<std::string>{"publish(2,1)", "publish(0,0)",
                                                         "publish(1,0)"}));
  EXPECT_EQ(controller->publishGate, 0);
  uint64_t generation = 0;
  onCtrl([&] { generation = group->publishGeneration(); });
  EXPECT_EQ(generation, 4u);
}

}  // namespace
}  // namespace orvan::test
