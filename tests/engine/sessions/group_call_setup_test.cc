// What a GROUP session's JOIN_OK sets up, fed to the dispatcher on
// "engine_ctrl": the publish limit of every JOIN_OK, and on the first one the
// controller's steps in their order (camera, publish state, publisher,
// participants), with a controller and a camera that record what they are
// asked.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_room_test_support.h"
#include "engine/sessions/group_call_setup.h"
#include "orvan/streaming_types.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using Calls = std::vector<std::string>;

// The steps the controller and the camera saw, in order.
class StepLog {
 public:
  void add(std::string step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
  }
  Calls steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  // The recorded steps that start with one of `prefixes`, in order.
  Calls only(const std::vector<std::string>& prefixes) const {
    Calls out;
    for (const std::string& step : steps()) {
      for (const std::string& prefix : prefixes) {
        if (step.rfind(prefix, 0) == 0) {
          out.push_back(step);
          break;
        }
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  Calls steps_;
};

class StepController : public FakeGroupSessionController {
 public:
  StepController(std::shared_ptr<StepLog> log, bool publishes) : log_(std::move(log)), publishes_(publishes) {}
  void addParticipant(const std::string& userId, const std::string& playUrl, const std::string&, int32_t,
                      int32_t publishing) override {
    log_->add("addParticipant:" + userId + ":" + playUrl + ":" + std::to_string(publishing));
  }
  bool startPublishing(const std::string& url, const StreamConfig& config, void*) override {
    log_->add("startPublishing:" + url);
    return publishes_;
  }
  void setCameraEnabled(bool enabled) override { log_->add(std::string("groupCamera:") + (enabled ? "1" : "0")); }
  void setPublishVideoEnabled(bool enabled) override {
    log_->add(std::string("publishVideo:") + (enabled ? "1" : "0"));
  }

 private:
  std::shared_ptr<StepLog> log_;
  const bool publishes_;
};

// A camera that keeps capturing until it is told to stop.
class StepCamera : public IVideoCapturer {
 public:
  explicit StepCamera(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
  int32_t initialize(const CaptureConfig&) override { return 0; }
  void release() override {}
  bool isInitialized() const override { return true; }
  int32_t startCapture() override {
    capturing_ = true;
    log_->add("camera:start");
    return 0;
  }
  int32_t stopCapture() override {
    capturing_ = false;
    log_->add("camera:stop");
    return 0;
  }
  bool isCapturing() const override { return capturing_; }
  int32_t switchCamera() override { return -1; }
  int32_t getCurrentFacing() const override { return 0; }
  int32_t updateConfig(const CaptureConfig&) override { return 0; }
  CaptureConfig getConfig() const override { return {}; }
  void setFrameCallback(FrameCallback) override {}
  void setErrorCallback(ErrorCallback) override {}
  int32_t lastError() const override { return 0; }
  std::vector<CameraInfo> getAvailableCameras() const override { return {}; }

 private:
  std::shared_ptr<StepLog> log_;
  std::atomic<bool> capturing_{false};
};

class GroupCallSetupTest : public RoomHandlersTest {
 protected:
  void SetUp() override {
    internal::EngineServices s = services();
    s.createCameraCapturer = [log = log_] { return std::make_unique<StepCamera>(log); };
    s.createGroupController = [this] {
      ++controllersMade_;
      log_->add("controller");
      return std::make_shared<StepController>(log_, publisherStarts_);
    };
    engine_ = std::make_unique<InteractiveEngineImpl>(s);
    initialize(*engine_);
    engine_->setEventHandler(&handler_);
    session_ = engine_->sessions().ensureSession("default");
    session_->setCallType(GROUP);
    engine_->postControl([this] { session_->setJoinIdentity(kChannel, kSelf, ""); });
    engine_->drainCallbackQueue();
  }

  static json bobAndCarol() {
    return json::array({{{"userId", "carol"}, {"playUrl", "http://edge/carol"}, {"publishing", true}},
                        {{"userId", "bob"}, {"playUrl", "http://edge/bob"}, {"publishing", false}},
                        {{"userId", "dave"}},  // no play URL: nothing to receive
                        {{"userId", kSelf}, {"playUrl", "http://edge/alice"}}});
  }

  std::shared_ptr<StepLog> log_ = std::make_shared<StepLog>();
  bool publisherStarts_ = true;
  int controllersMade_ = 0;
};

TEST_F(GroupCallSetupTest, PublishLimitIsReadFromAnIntegerOnlyOnEveryJoinOk) {
  struct Case {
    const char* name;
    json payload;
    int32_t limit;
    const char* logged;
  };
  const Case cases[] = {
      {"integer 3", {{"features", {{"publishLimit", 3}}}}, 3, "会议推流上限 3,JOIN publishing=0 推流开关=1"},
      {"negative", {{"features", {{"publishLimit", -2}}}}, 0, "会议推流上限 不限"},
      {"floating point 3.0", {{"features", {{"publishLimit", 3.0}}}}, 0, "会议推流上限 不限"},
      {"string", {{"features", {{"publishLimit", "3"}}}}, 0, "会议推流上限 不限"},
      {"features not an object", {{"features", json::array({3})}}, 0, "会议推流上限 不限"},
      {"no features", json::object(), 0, "会议推流上限 不限"},
      {"integer 3 again", {{"features", {{"publishLimit", 3}}}}, 3, "会议推流上限 3"},
  };
  session_->setPublishStream(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The previous case's limit must not survive.
    onCtrl([&] { session_->setPublishLimit(c.limit == 0 ? 7 : 0); });
    deliver("JOIN_OK", "", c.payload);
    EXPECT_EQ(session_->publishLimit(), c.limit);
    EXPECT_TRUE(logs.contains(c.logged));
  }
  // Only the first JOIN_OK makes a controller; the repeated ones keep it.
  EXPECT_EQ(controllersMade_, 1);
}

TEST_F(GroupCallSetupTest, ARepeatedJoinOkKeepsTheControllerAndSettlesThePublishState) {
  session_->setPublishStream(true);
  deliver("JOIN_OK", "", {{"participants", bobAndCarol()}, {"features", {{"publishLimit", 3}}}});
  const auto first = session_->group();
  ASSERT_TRUE(first);
  // The JOIN went out without publishing: the limit asks the server first.
  EXPECT_EQ(handler_.count("publishState:1:0"), 1);

  const size_t before = handler_.events().size();
  deliver("JOIN_OK", "", {{"participants", json::array({{{"userId", "erin"}, {"playUrl", "http://edge/erin"}}})}});
  EXPECT_EQ(session_->group(), first);
  EXPECT_EQ(controllersMade_, 1);
  EXPECT_EQ(log_->only({"startPublishing"}).size(), 0u);
  // No limit any more: publishing at once, and no second join success.
  const auto after = handler_.since(before);
  EXPECT_NE(std::find(after.begin(), after.end(), "publishState:2:1"), after.end()) << ::testing::PrintToString(after);
  EXPECT_EQ(handler_.count("joinSuccess:"), 1);
  EXPECT_EQ(log_->only({"addParticipant"}),
            (Calls{"addParticipant:bob:http://edge/bob:0", "addParticipant:carol:http://edge/carol:1",
                   "addParticipant:erin:http://edge/erin:1"}));  // publishing absent counts
}

TEST_F(GroupCallSetupTest, WithoutAPublishUrlTheParticipantsAreAddedAndNothingIsPublished) {
  deliver("JOIN_OK", "", {{"participants", bobAndCarol()}});
  ASSERT_TRUE(session_->group());
  EXPECT_EQ(log_->only({"controller", "startPublishing", "addParticipant"}),
            (Calls{"controller", "addParticipant:bob:http://edge/bob:0",
                   "addParticipant:carol:http://edge/carol:1"}));
  EXPECT_FALSE(handler_.has("error:"));
  EXPECT_TRUE(handler_.has("joinSuccess:"));
}

// The camera goes to the publisher before it starts, the members are added
// after it, and an engine capture still running at that point is released
// with its log line.
TEST_F(GroupCallSetupTest, TheCameraIsReleasedBeforeThePublisherStartsAndMembersFollowIt) {
  onCtrl([&] {
    engine_->media().setCameraEnabledFlag(true);
    engine_->media().applyCameraDevices();
    // The capturer reported a failure but still holds the device.
    engine_->media().onCameraFailed(LOCAL_VIDEO_REASON_CAPTURE_FAILURE);
  });
  ASSERT_EQ(log_->only({"camera:"}), Calls{"camera:start"});
  LogCapture logs;
  deliver("JOIN_OK", "", {{"publishUrl", "http://edge/whip/alice"}, {"participants", bobAndCarol()}});
  EXPECT_EQ(log_->only({"controller", "groupCamera", "camera:", "startPublishing", "addParticipant"}),
            (Calls{"camera:start", "controller", "groupCamera:1", "camera:stop",
                   "startPublishing:http://edge/whip/alice", "addParticipant:bob:http://edge/bob:0",
                   "addParticipant:carol:http://edge/carol:1"}));
  EXPECT_EQ(logs.count("Releasing engine camera for the group publisher"), 1);
  EXPECT_FALSE(handler_.has("error:"));
}

TEST_F(GroupCallSetupTest, AnEngineCameraIsStoppedByTheRoutingBeforeThePublisherStarts) {
  onCtrl([&] {
    engine_->media().setCameraEnabledFlag(true);
    engine_->media().applyCameraDevices();
  });
  LogCapture logs;
  deliver("JOIN_OK", "", {{"publishUrl", "http://edge/whip/alice"}});
  EXPECT_EQ(log_->only({"groupCamera", "camera:", "startPublishing"}),
            (Calls{"camera:start", "camera:stop", "groupCamera:1",
                   "startPublishing:http://edge/whip/alice"}));
  // Stopped already: nothing left to release.
  EXPECT_EQ(logs.count("Releasing engine camera for the group publisher"), 0);
}

TEST_F(GroupCallSetupTest, APublisherThatCannotStartIsReportedAndTheMembersAreStillAdded) {
  publisherStarts_ = false;
  LogCapture logs;
  deliver("JOIN_OK", "", {{"publishUrl", "http://edge/whip/alice"}, {"participants", bobAndCarol()}});
  EXPECT_TRUE(logs.contains("Failed to start group publishing"));
  EXPECT_EQ(handler_.count("error:900:Group publish failed"), 1);
  EXPECT_EQ(log_->only({"addParticipant"}).size(), 2u);
  EXPECT_TRUE(session_->inChannel());
  // The error comes after the publish state the join settled.
  EXPECT_LT(handler_.indexOf("publishState:"), handler_.indexOf("error:900"));
}

TEST(GroupPublishConfigTest, AnUnsetFrameRateAndBitrateTakeTheDefaults) {
  VideoEncoderConfig encoder;
  encoder.width = 640;
  encoder.height = 360;
  encoder.frameRate = 0;
  encoder.bitrate = 0;
  encoder.minBitrate = 0;
  encoder.maxBitrate = 1999;
  const StreamConfig config = GroupCallSetup::PublishConfig(encoder, false, 0, 0, 0, 0, "edge.example");
  EXPECT_EQ(config.fps, 30);
  EXPECT_EQ(config.videoBitrate, 1'200'000);
  EXPECT_EQ(config.minVideoBitrateKbps, StreamConfig{}.minVideoBitrateKbps) << "below 1 bit/s: the default stays";
  EXPECT_EQ(config.maxVideoBitrateKbps, 1) << "1999 bit/s is 1 kbit/s, truncated";
  EXPECT_EQ(config.audioBitrate, 128'000);
  EXPECT_EQ(config.audioSampleRate, 44'100);
  EXPECT_EQ(config.vhost, "edge.example");
}

}  // namespace
}  // namespace orvan::test
