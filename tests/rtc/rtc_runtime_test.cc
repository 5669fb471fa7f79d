// The shared WebRTC runtime: one per scene while it has users, torn down by
// the last one, built anew afterwards.
#include "rtc/rtc_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "rtc/audio_devices.h"
#include "rtc/audio_processing_configs.h"
#include "support/log_capture.h"

namespace orvan::internal {
namespace {

using test::LogCapture;

constexpr char kReadyLine[] = "RtcRuntime: shared WebRTC runtime ready, adm=set loopbackAdm=set";
constexpr char kTornDownLine[] = "RtcRuntime: shared WebRTC runtime torn down";

TEST(RtcRuntimeTest, UsersOfOneSceneShareOneRuntimeAndTheLatestAudioSettings) {
  LogCapture log;
  std::shared_ptr<RtcStack> first, second;
  std::thread a([&] { first = AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "mic-a", true, false); });
  std::thread b([&] { second = AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "mic-a", true, false); });
  a.join();
  b.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(log.count(kReadyLine), 1);

  EXPECT_EQ(first->networkThread()->name(), "orvan_network");
  EXPECT_EQ(first->workerThread()->name(), "orvan_worker");
  EXPECT_EQ(first->signalingThread()->name(), "orvan_signaling");
  EXPECT_NE(first->factory(), nullptr);
  EXPECT_NE(first->audioDevice(), nullptr);
  EXPECT_EQ(first->audioScene(), 0);  // live push

  auto third = AcquireRtcRuntime(AUDIO_SOURCE_LOOPBACK, "mic-b", true, false);
  EXPECT_EQ(third, first);
  EXPECT_EQ(first->audioConfig().sourceType, AUDIO_SOURCE_LOOPBACK);
  EXPECT_EQ(first->audioConfig().microphoneDeviceId, "mic-b");
  EXPECT_EQ(log.count(kReadyLine), 1);
}

TEST(RtcRuntimeTest, EachPairOfSceneFlagsHasItsOwnRuntimeAndScene) {
  struct Case {
    bool livePush, conference;
    int32_t scene;
  };
  const Case cases[] = {{false, false, 5}, {false, true, 3}, {true, false, 0}, {true, true, 3}};
  std::vector<std::shared_ptr<RtcStack>> held;
  for (const Case& c : cases) {
    auto runtime = AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "", c.livePush, c.conference);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->audioScene(), c.scene);
    for (const auto& other : held) EXPECT_NE(runtime, other);
    held.push_back(runtime);
  }

  ApplyMicrophoneDeviceToAllRuntimes("usb-mic");
  for (const auto& runtime : held) EXPECT_EQ(runtime->audioConfig().microphoneDeviceId, "usb-mic");
}

TEST(RtcRuntimeTest, TheLastReleaseTearsDownAndTheNextAcquisitionBuildsAnew) {
  LogCapture log;
  auto first = AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "", false, true);
  auto second = AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "", false, true);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first, second);

  first.reset();
  EXPECT_FALSE(log.contains(kTornDownLine));
  second.reset();
  EXPECT_EQ(log.count(kTornDownLine), 1);

  ApplyMicrophoneDeviceToAllRuntimes("nobody-listens");  // no live runtime: nothing to do

  auto next = AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "", false, true);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(log.count(kReadyLine), 2);
  EXPECT_EQ(next->signalingThread()->BlockingCall([] { return 7; }), 7);  // its threads run
  EXPECT_EQ(next->audioConfig().microphoneDeviceId, "");
}

// Lets the audio device module of one scene be made only once opened: the
// build of that scene's stack waits inside it meanwhile.
class SceneGate {
 public:
  explicit SceneGate(int32_t scene) : scene_(scene) {
    SetSharedRuntimesAudioDevices([this](int32_t scene, AudioSourceType source, const std::string& microphone) {
      if (scene == scene_) {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      return CreateSdkAudioDevice(scene, source, microphone);
    });
  }
  ~SceneGate() {
    open();
    SetSharedRuntimesAudioDevices({});
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  static constexpr auto kWait = std::chrono::seconds(20);

 private:
  const int32_t scene_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A call's players and its publisher build their stacks side by side: the
// build of one scene's stack holds back neither the other scenes' nor a
// microphone change, which the stack being built takes once built.
TEST(RtcRuntimeTest, ScenesBuildSideBySideAndAStackBeingBuiltTakesTheLatestMicrophone) {
  // Declared before the gate: a task stuck behind it ends once the gate opens.
  std::future<std::shared_ptr<RtcStack>> playout, publishing, second;
  std::future<void> moved;
  SceneGate gate(4);  // the conference players' playout stack
  playout = std::async(std::launch::async, [] { return AcquireRtcRuntimeForPlayout(false, true); });
  ASSERT_TRUE(gate.waitEntered());

  publishing = std::async(std::launch::async, [] { return AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "", false, true); });
  ASSERT_EQ(publishing.wait_for(SceneGate::kWait), std::future_status::ready)
      << "the publisher's stack waited for the players' one";
  const auto publisher = publishing.get();
  ASSERT_NE(publisher, nullptr);
  EXPECT_EQ(publisher->audioScene(), 3);

  moved = std::async(std::launch::async, [] { ApplyMicrophoneDeviceToAllRuntimes("usb-2"); });
  ASSERT_EQ(moved.wait_for(SceneGate::kWait), std::future_status::ready);
  EXPECT_EQ(publisher->audioConfig().microphoneDeviceId, "usb-2");
  // A second user of the scene being built waits for that build.
  second = std::async(std::launch::async, [] { return AcquireRtcRuntimeForPlayout(false, true); });
  gate.open();
  ASSERT_EQ(playout.wait_for(SceneGate::kWait), std::future_status::ready);
  const auto player = playout.get();
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->audioScene(), 4);
  EXPECT_EQ(player->audioConfig().microphoneDeviceId, "usb-2");
  ASSERT_EQ(second.wait_for(SceneGate::kWait), std::future_status::ready);
  EXPECT_EQ(second.get(), player);
}

// The configuration, and what the runtime's audio processing still has once
// the voice engine started.
TEST(RtcRuntimeTest, StreamingAudioProcessingHasEveryStageOff) {
  auto runtime = AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "", true, false);
  ASSERT_NE(runtime, nullptr);
  ASSERT_NE(runtime->audioProcessing(), nullptr);
  for (const auto& config :
       {StreamingProcessingConfig(), runtime->audioProcessing()->GetConfig()}) {
    EXPECT_EQ(config.pipeline.maximum_internal_processing_rate, 48000);
    EXPECT_TRUE(config.pipeline.multi_channel_capture);
    EXPECT_TRUE(config.pipeline.multi_channel_render);
    EXPECT_FALSE(config.echo_canceller.enabled);
    EXPECT_FALSE(config.noise_suppression.enabled);
    EXPECT_FALSE(config.gain_controller1.enabled);
    EXPECT_FALSE(config.gain_controller2.enabled);
    EXPECT_FALSE(config.high_pass_filter.enabled);
    EXPECT_FALSE(config.pre_amplifier.enabled);
    EXPECT_FALSE(config.capture_level_adjustment.enabled);
    EXPECT_FALSE(config.transient_suppression.enabled);
  }
}

}  // namespace
}  // namespace orvan::internal
