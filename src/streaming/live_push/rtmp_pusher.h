// The RTMP publisher: connect attempts (one thread each, stale results
// dropped by generation), retries, error texts, the media path from encoded
// frames to the RTMP client on a wall-clock timeline shared by audio and
// video, statistics, and the dynamic bitrate. Every state-changing operation
// runs on the control queue "orvan-rtmp-control" and the caller waits for
// it; encoded video goes through "orvan-rtmp-video-send", encoded audio
// through an audio worker thread.
//
// Preview, capture and the encoder's construction belong to the owner: it
// attaches the encoder with setVideoEncoder and hands its output to
// pushEncodedVideoFrame.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "encoder/encoded_frame.h"
#include "internal/executor.h"
#include "orvan/streaming_types.h"
#include "streaming/live_push/dynamic_bitrate.h"
#include "streaming/live_push/ffmpeg_rtmp_client.h"
#include "streaming/live_push/pusher_interfaces.h"

namespace orvan::internal {

inline constexpr int kRtmpConnectTimeoutMs = 10000;

enum class PusherState : int { UNINITIALIZED = 0, INITIALIZED = 1, PREVIEWING = 2, PUSHING = 3, PUSHING_WITH_PREVIEW = 4 };

class RtmpPusher {
 public:
  RtmpPusher();
  ~RtmpPusher();
  RtmpPusher(const RtmpPusher&) = delete;
  RtmpPusher& operator=(const RtmpPusher&) = delete;

  // Any thread. Cleared before the owner lets go of the pusher.
  void setListener(IPusherListener* listener) { listener_.store(listener); }

  // Run-and-wait on the control queue.
  bool initialize(const StreamConfig& config);
  void release();
  bool startPush(const std::string& url, const std::string& tcUrl);
  void stopPush();
  void setVideoBitrate(int kbps);
  void updateConfig(const StreamConfig& config);
  // The encoder whose frames come to pushEncodedVideoFrame; null: audio only.
  void setVideoEncoder(std::shared_ptr<IPushVideoEncoder> encoder);

  // Any thread.
  bool isStreaming() const;
  // A push is connecting, retrying or established: a stop has something to do.
  bool hasLiveSession() const;
  void pushEncodedVideoFrame(const EncodedVideoFrame& frame);
  void pushEncodedAudioFrame(const EncodedAudioFrame& frame);
  // The rate and channels the owner's audio encoder produces: the connection
  // announces them when it opens before the first encoded frame came (the
  // configuration's rate and stereo flag are the fallback only).
  void setAudioEncoderFormat(int sampleRate, int channels);
  StreamingStats getStats() const;

 private:
  template <typename T>
  T runOnControl(std::function<T()> step);
  void runOnControl(std::function<void()> step);

  void reportState(StreamingState state, const std::string& message,
                   const std::map<std::string, std::any>& extra = {});
  void reportError(int code, const std::string& message);

  bool initializeOnControl(const StreamConfig& config);
  void releaseOnControl();
  bool startPushOnControl(const std::string& url, const std::string& tcUrl);
  void stopPushOnControl();
  void stopTransport();
  void setVideoBitrateLocked(int kbps);

  void startConnectAttempt();
  void onConnectAttemptDone(uint64_t attemptId, const std::shared_ptr<FFmpegRtmpClient>& client, bool ok);
  void onConnectFailed(uint64_t attemptId, const std::string& reason);
  void onTransportError(uint64_t attemptId, int code, const std::string& message);
  void storeConnectedClient(const std::shared_ptr<FFmpegRtmpClient>& client);
  void handleConnectionSuccess();
  void handleConnectionFailed(const std::string& reason);
  bool scheduleRetry(const std::string& text);
  void onPushFailed();
  void restartTransportForResolutionChange();
  void joinConnectThread();

  void deliverEncodedVideoFrame(const EncodedVideoFrame& frame);
  void audioWorkerLoop();
  void processAudioFrame(const EncodedAudioFrame& frame);
  void startAudioWorker();
  void stopAudioWorker();
  void resetStreamTimelineLocked();
  void onCongestionEvent(int valueMs, bool writeLatency);
  void dbrMaybeRecoverLocked();
  void applyEncoderRateLocked(int kbps, int fps);

  std::atomic<IPusherListener*> listener_{nullptr};
  std::shared_ptr<Executor> controlQueue_;
  std::shared_ptr<Executor> videoSendQueue_;

  mutable std::mutex mutex_;
  StreamConfig config_;
  std::string pushUrl_;
  std::string tcUrl_;
  std::atomic<PusherState> state_{PusherState::UNINITIALIZED};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> connecting_{false};
  std::atomic<int> retryCount_{0};
  int maxRetries_ = 5;
  int64_t retryIntervalMs_ = 5000;
  StreamingStats stats_;
  std::shared_ptr<IPushVideoEncoder> encoder_;
  std::shared_ptr<FFmpegRtmpClient> client_;
  // The client of the attempt under way, so that a stop can abort its open.
  std::shared_ptr<FFmpegRtmpClient> attemptClient_;
  std::thread connectThread_;
  std::atomic<uint64_t> connectGeneration_{0};
  bool connectFailureReported_ = false;
  DynamicBitrate dbr_;

  // Stream timeline (mutex_).
  bool streamStarted_ = false;
  std::chrono::steady_clock::time_point streamStartTime_;
  int64_t lastVideoTs_ = 0;
  int64_t lastVideoWallMs_ = 0;
  bool audioAnchored_ = false;
  int64_t audioOffsetMs_ = 0;
  int64_t lastAudioTs_ = -1;
  bool audioParamsSent_ = false;
  // The audio format the encoder last produced, announced at connect so the
  // FLV header carries what the encoder really sends.
  std::vector<uint8_t> encoderAudioConfig_;
  int encoderAudioRate_ = 0;
  int encoderAudioChannels_ = 0;
  bool statsWindowStarted_ = false;
  std::chrono::steady_clock::time_point statsWindowStart_;
  int64_t windowFrames_ = 0, windowVideoBytes_ = 0, windowAudioBytes_ = 0;
  int statsReportCounter_ = 0;

  std::mutex audioLock_;
  std::condition_variable audioSignal_;
  std::deque<EncodedAudioFrame> encodedAudioQueue_;
  std::thread audioWorker_;
  std::atomic<bool> audioWorkerRunning_{false};
};

}  // namespace orvan::internal
