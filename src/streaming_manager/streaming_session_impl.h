// A named push beside the manager's main one: its own configuration, video
// source (a camera, a screen, a window, a still picture or the application's
// frames), local preview and publisher. Its reports reach its listener on its
// own queue "orvan-session-cb".
//
// Threads: the public operations come from application threads, serialised
// by mutex_ (switchVideoSource lets it go while it waits for the new
// source's first frame). Frames arrive on the source's capture thread (or the
// application's, for its own frames) and reach the publisher without mutex_.
// Publisher reports arrive on its threads and only post.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "internal/executor.h"
#include "orvan/streaming_manager.h"
#include "streaming_manager/push_video_input.h"
#include "streaming_manager/pusher.h"
#include "streaming_manager/video_source_switch.h"

namespace orvan::internal {

// host, then "/" + appName and "/" + streamName when set, then "?key=" +
// the percent-encoded streamKey when set.
std::string FullStreamUrl(const StreamConfig& config);

// The session's error code for a publisher error category.
int SessionErrorCode(int category);

class StreamingSessionImpl : public IStreamingSession,
                             public IPusherListener,
                             public std::enable_shared_from_this<StreamingSessionImpl> {
 public:
  explicit StreamingSessionImpl(std::string sessionId);
  ~StreamingSessionImpl() override;

  // 0; 6 already initialized; 900 no source or no publisher.
  int initialize(const StreamingSessionConfig& config);

  std::string getSessionId() const override { return sessionId_; }
  SessionState getState() const override { return state_.load(); }
  int startStreaming() override;
  int stopStreaming() override;
  bool pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  void updateConfig(const StreamConfig& config) override;
  StreamConfig getConfig() const override;
  StreamingStats getStats() const override;
  void setListener(std::shared_ptr<IStreamingSessionListener> listener) override;

  VideoSourceType getVideoSourceType() const override;
  VideoSourceConfig getVideoSourceConfig() const override;
  int switchVideoSource(const VideoSourceConfig& config) override;
  bool setBitmapAsVideoSource(const void* bgra, int width, int height) override;
  int startPreview(void* view) override;
  void stopPreview() override;
  bool isPreviewing() const override { return previewing_.load(); }
  void setPreviewMirror(bool horizontal, bool vertical) override;
  void setStreamMirror(bool horizontal, bool vertical) override;
  void setAudioEnabled(bool enabled) override;
  bool isAudioEnabled() const override { return audioEnabled_.load(); }
  void setVideoBitrate(int kbps) override;

  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>& extra) override;
  void onError(const StreamingError& error) override;
  void onStats(const StreamingStats& stats) override;

 private:
  void setState(SessionState state);
  // The running camera, screen or window failed (its capture thread): the
  // session is FAILED and the listener hears it; the source is not restarted.
  void onVideoSourceError(VideoSourceError error, const std::string& message);
  void post(std::function<void(IStreamingSessionListener&)> call);
  // The configured source runs while the session previews or streams
  // (mutex_ held): 0, or 900 when it could not be started. The
  // application's frames need nothing started and are never stopped.
  int startSourceLocked();
  void stopSourceLocked();
  // The state a session goes back to when its push ends.
  SessionState restingState() const;

  const std::string sessionId_;
  std::shared_ptr<Executor> queue_;
  mutable std::mutex mutex_;
  StreamingSessionConfig config_;
  // The source in force (or to be started): as requested, sizes and rate
  // filled in.
  VideoSourceConfig sourceConfig_;
  std::shared_ptr<IPusher> pusher_;
  // The publisher the frame path hands frames to: set once initialize made
  // it, cleared before it goes.
  std::atomic<IPusher*> framePusher_{nullptr};
  std::shared_ptr<IStreamingSessionListener> listener_;
  std::atomic<SessionState> state_{SessionState::IDLE};
  std::atomic<bool> previewing_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> audioEnabled_{true};
  bool previewMirror_[2] = {false, false};  // mutex_
  bool streamMirror_[2] = {false, false};  // mutex_
  // The source and the preview; destroyed first, so no frame outlives the
  // publisher.
  std::unique_ptr<PushVideoInput> video_;
  VideoSourceSwitch sourceSwitch_;
};

}  // namespace orvan::internal
