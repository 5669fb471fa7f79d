// A named push beside the manager's main one: its own configuration, video
// source (a screen or the application's frames) and publisher. Its reports
// reach its listener on its own queue "orvan-session-cb".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "internal/executor.h"
#include "orvan/streaming_manager.h"
#include "streaming/video_source.h"
#include "streaming_manager/pusher.h"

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

  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>& extra) override;
  void onError(const StreamingError& error) override;

 private:
  void setState(SessionState state);
  void post(std::function<void(IStreamingSessionListener&)> call);

  const std::string sessionId_;
  std::shared_ptr<Executor> queue_;
  mutable std::mutex mutex_;
  StreamingSessionConfig config_;
  std::unique_ptr<IVideoSource> source_;
  std::shared_ptr<IPusher> pusher_;
  std::shared_ptr<IStreamingSessionListener> listener_;
  std::atomic<SessionState> state_{SessionState::IDLE};
};

}  // namespace orvan::internal
