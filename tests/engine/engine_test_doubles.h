// Stand-ins for the engine's devices and group controller, a recording event
// handler, and a fixture that builds engines around them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sessions/channel_session.h"
#include "engine/group_session_controller.h"
#include "engine/interactive_engine_impl.h"
#include "internal/internal_config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tarvik/tarvik_manager.h"

namespace orvan::test {

// What the fakes saw; shared with the test, which outlives the engine's fakes.
struct DeviceLog {
  std::atomic<int> camerasMade{0};
  std::atomic<int> audioDevicesMade{0};
  std::atomic<int> cameraStops{0};
  std::atomic<int> cameraReleases{0};
  std::atomic<int> audioCaptureStops{0};
  std::atomic<int> audioPlaybackStops{0};
  std::atomic<int> audioReleases{0};
  bool failCamera = false;
  bool failAudio = false;
  // The error callback the engine gave the last camera.
  std::mutex mutex;
  IVideoCapturer::ErrorCallback cameraErrorCallback;
};

class FakeCameraCapturer : public IVideoCapturer {
 public:
  explicit FakeCameraCapturer(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {}
  int32_t initialize(const CaptureConfig& config) override { return 0; }
  void release() override { ++log_->cameraReleases; }
  bool isInitialized() const override { return true; }
  int32_t startCapture() override { return 0; }
  int32_t stopCapture() override {
    ++log_->cameraStops;
    return 0;
  }
  bool isCapturing() const override { return false; }
  int32_t switchCamera() override { return -1; }
  int32_t getCurrentFacing() const override { return 0; }
  int32_t updateConfig(const CaptureConfig& config) override { return 0; }
  CaptureConfig getConfig() const override { return {}; }
  void setFrameCallback(FrameCallback callback) override {}
  void setErrorCallback(ErrorCallback callback) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->cameraErrorCallback = std::move(callback);
  }
  int32_t lastError() const override { return 0; }
  std::vector<CameraInfo> getAvailableCameras() const override { return {}; }

 private:
  std::shared_ptr<DeviceLog> log_;
};

class FakeAudioDevice : public IAudioDevice {
 public:
  explicit FakeAudioDevice(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {}
  int32_t initialize(const AudioConfig& config) override { return 0; }
  void release() override { ++log_->audioReleases; }
  bool isInitialized() const override { return true; }
  int32_t startCapture() override { return 0; }
  int32_t stopCapture() override {
    ++log_->audioCaptureStops;
    return 0;
  }
  bool isCapturing() const override { return false; }
  void setCaptureCallback(CaptureCallback callback) override {}
  int32_t startPlayback() override { return 0; }
  int32_t stopPlayback() override {
    ++log_->audioPlaybackStops;
    return 0;
  }
  bool isPlaying() const override { return false; }
  void setPlaybackCallback(PlaybackCallback callback) override {}
  int32_t setCaptureVolume(float volume) override { return 0; }
  float getCaptureVolume() const override { return 1; }
  int32_t setPlaybackVolume(float volume) override { return 0; }
  float getPlaybackVolume() const override { return 1; }
  int32_t setAudioRouteToSpeaker(bool toSpeaker) override { return 0; }
  bool isAudioRouteToSpeaker() const override { return true; }
  int32_t setMicrophoneMute(bool mute) override { return 0; }
  bool isMicrophoneMuted() const override { return false; }
  std::vector<AudioDeviceInfo> getAvailableDevices(bool input) const override { return {}; }

 private:
  std::shared_ptr<DeviceLog> log_;
};

// Counts dispose() and records stream-type requests ("user:low", "*:high"
// for the default); reports one participant, "carol"; everything else does
// nothing.
class FakeGroupSessionController : public GroupSessionController {
 public:
  std::atomic<int> disposals{0};
  mutable std::mutex mutex;
  std::vector<std::string> streamTypes;

  void dispose() override { ++disposals; }
  void addParticipant(const std::string&, const std::string&, const std::string&, int32_t,
                      int32_t) override {}
  void removeParticipant(const std::string&) override {}
  void setParticipantLowStream(const std::string&, int32_t) override {}
  void setParticipantPublishing(const std::string&, bool) override {}
  void setParticipantRenderer(const std::string&, std::shared_ptr<IVideoRenderer>) override {}
  std::string applySlotBindResult(int32_t, const std::string&, bool) override { return {}; }
  bool startPublishing(const std::string&, const StreamConfig&, void*) override { return false; }
  void pushVideoFrame(const std::shared_ptr<IVideoFrame>&) override {}
  void setCameraEnabled(bool) override {}
  void setScreenShareActive(bool) override {}
  void setPublishGateOpen(bool) override {}
  void setPublishVideoEnabled(bool) override {}
  void setPublishAudioEnabled(bool) override {}
  void setMicrophoneEnabled(bool) override {}
  void setMicrophoneMuted(bool) override {}
  void updatePublishVideoConfig(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void setPublishVideoBitrate(int32_t) override {}
  bool setLocalPreview(std::shared_ptr<IVideoRenderer>) override { return false; }
  int32_t setPlaybackDevice(const std::string&) override { return 0; }
  void setSubscribeEdge(const std::string&) override {}
  void setPullDomain(const std::string&) override {}
  void setSubscriptionOptions(bool, bool) override {}
  void setDefaultAudioEnabled(bool) override {}
  void setDefaultVideoEnabled(bool) override {}
  void setParticipantMediaEnabled(const std::string&, bool, bool) override {}
  bool setRemoteVideoStreamType(const std::string& userId, bool low) override {
    std::lock_guard<std::mutex> lock(mutex);
    streamTypes.push_back(userId + (low ? ":low" : ":high"));
    return userId != "unknown";
  }
  void setRemoteDefaultVideoStreamType(bool low) override {
    std::lock_guard<std::mutex> lock(mutex);
    streamTypes.push_back(low ? "*:low" : "*:high");
  }
  std::vector<std::pair<std::string, int32_t>> participantSnapshot() const override {
    return {{"carol", 2}};
  }
  void setUplinkStateCallback(UplinkStateCallback) override {}
  void setSubscribeStateCallback(SubscribeStateCallback) override {}
  void setCameraErrorCallback(CameraErrorCallback) override {}
  void setAutoSubscribeHook(AutoSubscribeHook) override {}
  void setSlotBindResultHook(SlotBindResultHook) override {}
  void setRemoteFrameHook(RemoteFrameHook) override {}
  void setXorKey(const std::string&) override {}
  std::vector<StreamStats> remoteStats() override { return {}; }
  bool uplinkStats(StreamStats&) override { return false; }
};

// Records the events it receives as short texts, with the thread they ran on.
class RecordingHandler : public IEngineEventHandler {
 public:
  void onConnectionStateChanged(ConnectionState state, int32_t reason,
                                const std::string& message) override;
  void onError(ErrorCode code, const std::string& message) override;
  void onWarning(WarningCode code, const std::string& message) override;
  void onUserJoined(const std::string& userId, int32_t elapsedMs) override;
  void onLocalVideoStateChanged(LocalVideoState state, LocalVideoStateReason reason) override;
  void onDuration(int64_t seconds) override;

  std::vector<std::string> events() const;
  // Names of the threads the events ran on.
  std::vector<std::string> threads() const;
  // Waits until `count` events arrived.
  bool waitForEvents(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 protected:
  void record(std::string event);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> threads_;
};

// Runs `task` on the engine's "engine_ctrl" and waits (10 s at most) for it.
void RunOnControlThread(InteractiveEngineImpl& engine, const std::function<void()>& task);

// Makes the calling thread wait until release() is called; for holding an
// executor so that work queues up behind it.
class Gate {
 public:
  void wait();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// An engine whose devices are fakes, whose Tarvik proxy, internal
// configuration and audio-device selection are private to the test.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest();
  ~EngineTest() override;

  internal::EngineServices services();
  std::unique_ptr<InteractiveEngineImpl> makeEngine();
  // Writes the internal configuration file the engines read.
  void writeInternalConfig(const std::string& json);
  // Initialises with a log folder inside the test's temporary folder.
  void initialize(InteractiveEngineImpl& engine, EngineConfig config = {});

  // Blocks "engine_cb" until the returned gate is released.
  std::shared_ptr<Gate> holdCallbackQueue(InteractiveEngineImpl& engine);

  TempDir dir_;
  std::shared_ptr<DeviceLog> devices_ = std::make_shared<DeviceLog>();
  internal::InternalConfig config_;
  internal::TarvikManager tarvik_;
  internal::AudioDeviceSelection audioSelection_;
  double timeSpeed_ = 1.0;
};

}  // namespace orvan::test
