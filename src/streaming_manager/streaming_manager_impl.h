// The streaming manager: one push at a time over RTMP or WHIP, its video
// source (a screen or the application's frames), the RTMP audio path
// (capture or application PCM -> AAC/Opus -> publisher), the push state
// machine, and named sessions.
//
// Threads: public operations from application threads, serialised by
// mutex_; publisher reports arrive on the publisher's threads and only post;
// every listener callback runs on "orvan-listener-cb"; a start does its slow
// part (URL, node lookup, audio set-up, connect) on a start thread of its
// own; encoded audio reaches the publisher on "orvan-encoded-audio-send".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/executor.h"
#include "orvan/streaming_manager.h"
#include "streaming/audio_devices/audio_device_selection.h"
#include "streaming/video_source.h"
#include "streaming_manager/audio_uplink_watch.h"
#include "streaming_manager/push_audio_input.h"
#include "streaming_manager/pusher.h"
#include "streaming_manager/push_video_input.h"
#include "streaming_manager/stream_url.h"
#include "streaming_manager/video_source_switch.h"

namespace orvan::internal {

// The relay every listener task reads when it runs: clearing it stops
// delivery at once, also of tasks already queued.
struct ListenerRelay {
  std::atomic<bool> active{true};
  std::atomic<IStreamingListener*> listener{nullptr};
};

class StreamingManagerImpl : public IStreamingManager, public IPusherListener, public IAudioDeviceSink {
 public:
  StreamingManagerImpl();
  ~StreamingManagerImpl() override;

  int initialize() override;
  void release() override;
  void updateStreamConfig(const StreamConfig& config) override;
  StreamConfig getStreamConfig() const override;

  int startStreaming() override;
  void stopStreaming() override;
  bool isStreaming() const override { return streaming_.load(); }
  StreamingState getStreamingState() const override { return state_.load(); }
  bool switchProtocol(StreamingProtocol protocol) override;
  StreamingProtocol getCurrentProtocol() const override { return currentProtocol_.load(); }

  int startScreenCapture(const ScreenSourceConfig& config) override;
  bool stopScreenCapture() override;
  bool stopScreenCaptureSource() override;
  int startCamera(int facing) override;
  int switchVideoSource(const VideoSourceConfig& config) override;
  int startWindowCapture(void* window, const ScreenSourceConfig& capture) override;
  std::vector<ScreenInfo> getAvailableScreens() override;
  std::vector<CaptureWindowInfo> getAvailableWindows(bool includeMinimized) override;
  int startPreview(void* view) override;
  void stopPreview() override;
  int useCustomVideoSource() override;
  bool pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  PushVideoSource getCurrentVideoSource() const override { return video_->kind(); }
  bool isPreviewing() const override { return video_->isPreviewing(); }

  int switchCamera() override;
  int getCameraFacing() const override { return video_->cameraFacing(); }
  void switchOrientation() override;
  int getStreamRotation() const override { return video_->streamTransform().rotation; }
  int changeResolution(int width, int height) override;
  void setPreviewMirror(bool horizontal, bool vertical) override;
  void setStreamMirror(bool horizontal, bool vertical) override;
  void setPreviewScaleMode(VideoScaleMode mode) override { video_->setPreviewScaleMode(mode); }
  void setPreviewRotation(int degrees) override { video_->setPreviewRotation(degrees); }
  bool setBitmapAsVideoSource(const void* bgra, int width, int height) override;
  int restoreCameraVideoSource() override;
  void setBeautyEngine(IBeautyEngine* engine) override;
  void setBeautyEnabled(bool enabled) override;
  bool isBeautyEnabled() const override;
  void setBeautyLevel(float level) override;
  float getBeautyLevel() const override;

  void setAudioEnabled(bool enabled) override;
  bool isAudioEnabled() const override { return audio_.enabled(); }
  void setAudioSourceType(AudioSourceType type) override;
  AudioSourceType getAudioSourceType() const override;
  void pushAudioFrame(const AudioFrame& frame) override;
  std::vector<AudioDeviceInfo> getAvailableAudioDevices(bool input) override;
  void setAudioPreviewEnabled(bool enabled) override;
  bool isAudioPreviewEnabled() const override { return audio_.preview().enabled(); }
  void setAudioPreviewMuted(bool muted) override { audio_.preview().setMuted(muted); }
  bool isAudioPreviewMuted() const override { return audio_.preview().muted(); }
  void setAudioPreviewVolume(float volume) override { audio_.preview().setVolume(volume); }
  float getAudioPreviewVolume() const override { return audio_.preview().volume(); }
  // The process's device choice, told by the device selection this manager
  // registers with for its life: the microphone of the push's capture and
  // the preview's speaker; empty for the system default. 0, or the source's
  // or player's answer.
  int32_t applyRecordingDevice(const std::string& deviceId) override;
  int32_t applyPlaybackDevice(const std::string& deviceId) override;
  int setAudioDevice(const std::string& deviceId) override;
  void setAudioCaptureVolume(float volume) override { audio_.setCaptureVolume(volume); }
  float getAudioCaptureVolume() const override { return audio_.captureVolume(); }

  int setXorKey(const std::string& hexKey) override;
  std::string getXorKey() const override;
  void setVideoBitrate(int kbps) override;

  std::shared_ptr<IStreamingSession> createSession(const StreamingSessionConfig& config) override;
  std::shared_ptr<IStreamingSession> getSession(const std::string& id) override;
  void removeSession(const std::string& id) override;
  std::vector<std::shared_ptr<IStreamingSession>> getAllSessions() override;

  void onPause() override;
  void onResume() override;
  void setStreamingListener(IStreamingListener* listener) override;
  StreamingStats getStats() const override;

  // IPusherListener: any thread, no lock taken.
  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>& extra) override;
  void onError(const StreamingError& error) override;
  void onStats(const StreamingStats& stats) override;

  // For tests: the settings the next URL is built with (default: the
  // process's internal configuration and proxy).
  void setServerSettingsForTesting(std::function<PushServerSettings()> provider);
  // Logs every broken invariant of the flags; changes nothing.
  void checkStateInvariants(const char* where) const;
  // For tests: called by the start thread as it reaches each step
  // ("protocol-switch", "url", "audio", "start-push"), with no lock held.
  void setStartStepHookForTesting(std::function<void(const char* step)> hook);

 private:
  struct StartParams {
    StreamingProtocol target;
    bool audioEnabled;
    bool needSwitch;
  };

  void transitionTo(StreamingState state, const char* reason);
  void postListenerTask(std::function<void(IStreamingListener*)> task);
  void postError(StreamingError error);

  std::shared_ptr<IPusher> createPusher(StreamingProtocol protocol);
  // Replaces the publisher (mutex_ held). False when none could be made.
  bool replacePusherLocked(StreamingProtocol target);
  void dropPusherLocked();
  void setPusherLocked(std::shared_ptr<IPusher> pusher);
  std::shared_ptr<IPusher> currentPusher() const;
  std::shared_ptr<Executor> listenerQueue() const;
  std::shared_ptr<Executor> sendQueue() const;

  void startThreadBody(StartParams params);
  // Ends a start that cannot go on: FAILED with `error`, unless a stop came
  // first (the stop has reported STOPPED then).
  void failStart(const char* reason, StreamingError error);
  void startStep(const char* step);
  void reapStartThreads();
  void drainSendQueue();
  // The RTMP audio of a start (mutex_ held): source and encoder; the
  // encoder's generation, 0 without one.
  uint64_t setUpRtmpAudioLocked(const StreamConfig& config, std::shared_ptr<IPusher> pusher);
  void onScreenFrame(const std::shared_ptr<IVideoFrame>& frame, PushVideoSource kind);
  void onVideoSourceFailed(VideoSourceError error, const std::string& message, PushVideoSource kind);
  void checkAudioUplinkAlive(const StreamingStats& stats);

  // Guards the configuration, the sources, the encoder and every change
  // spanning more than one flag.
  mutable std::mutex mutex_;
  StreamConfig config_;
  std::function<PushServerSettings()> serverSettings_;
  std::atomic<StreamingState> state_{StreamingState::IDLE};
  std::atomic<StreamingProtocol> currentProtocol_{StreamingProtocol::RTC};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> streamingStarting_{false};
  std::shared_ptr<ListenerRelay> relay_;
  // Set in initialize, taken away in release; copied out under queuesMutex_.
  mutable std::mutex queuesMutex_;
  std::shared_ptr<Executor> listenerQueue_;
  std::shared_ptr<Executor> sendQueue_;

  // The publisher; the frame path reads it under its own small lock.
  mutable std::mutex pusherMutex_;
  std::shared_ptr<IPusher> pusher_;

  // The SDK's beauty engine; declared before video_, which calls it.
  const std::unique_ptr<IBeautyEngine> ownBeauty_;
  IBeautyEngine* beauty_;  // mutex_; the engine in use, never null
  bool beautyEnabled_ = false;  // mutex_
  float beautyLevel_ = 0.5f;  // mutex_
  bool previewMirror_[2] = {false, false};  // mutex_
  bool streamMirror_[2] = {false, false};  // mutex_

  // Video: the source and the local preview; made in the constructor.
  std::unique_ptr<PushVideoInput> video_;
  // switchVideoSource's replacement of video_'s source (it waits without mutex_).
  VideoSourceSwitch sourceSwitch_{"StreamingManager"};

  // Audio: the capture, the encoder and the preview.
  PushAudioInput audio_;
  // The publisher that receives encoded audio: send thread only.
  std::shared_ptr<IPusher> sendTarget_;

  // Start threads.
  // Held by the start thread from its last cancel check until startPush has
  // returned, and by stopStreaming before it looks for a push to end: a stop
  // either cancels the start or finds the push it began. Taken before mutex_.
  std::mutex startGateMutex_;
  std::function<void(const char*)> startStepHook_;  // set before any start
  std::mutex startThreadMutex_;
  std::thread startThread_;
  std::vector<std::thread> finishedStartThreads_;

  // Statistics and the uplink watch.
  mutable std::mutex statsMutex_;
  StreamingStats lastStats_;
  AudioUplinkWatch uplinkWatch_;

  std::mutex sessionsMutex_;
  std::map<std::string, std::shared_ptr<IStreamingSession>> sessions_;

  // This manager's slot in the process's device selection; last, so that it
  // is taken once everything it calls exists.
  uint64_t deviceSinkId_ = 0;
};

}  // namespace orvan::internal
