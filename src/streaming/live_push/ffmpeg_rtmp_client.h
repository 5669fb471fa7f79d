// The RTMP publishing transport of the RTMP pusher: one connection (FFmpeg's
// rtmp protocol, RtmpConnection) carrying FLV tags of our own writer, the
// FLV-header rule (wait for the first video parameters, at most 5 s, or 15 s
// when video is expected, then audio only), a send queue interleaving both
// streams by DTS with congestion drops, and one sender thread that does all
// media writes. One client per connect attempt.
//
// Threads: connect() on the pusher's attempt thread; the codec-parameter
// setters and sendVideoPacket on the pusher's video-send queue; sendAudioPacket
// on its audio worker; disconnect() and abort() on any thread. Callbacks:
// state and error callbacks may run with the client lock held (post, never
// call back); key-frame and congestion callbacks run with no client lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/live_push/flv_tag_writer.h"
#include "streaming/live_push/interleave_queue.h"
#include "streaming/live_push/rtmp_connection.h"

namespace orvan::internal {

enum class RtmpConnectionState : int { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2, FAILED = 3 };
enum class RtmpVideoCodec : int { H264 = 0, HEVC = 1 };
enum class RtmpAudioCodec : int { AAC = 0, OPUS = 1 };

// Error code of the error callback: the video size changed after the header;
// the stream needs a new connection.
inline constexpr int kRtmpErrorResolutionChanged = -2;
inline constexpr int kRtmpHeaderWaitMs = 5000;
inline constexpr int kRtmpHeaderWaitForVideoMs = 15000;
inline constexpr size_t kPreHeaderAudioCap = 1500;
inline constexpr size_t kMaxAudioPacketBytes = 65536;
// A single write blocked this long fails the connection.
inline constexpr int kRtmpWriteTimeoutMs = 10000;

class FFmpegRtmpClient {
 public:
  using StateCallback = std::function<void(RtmpConnectionState, const std::string&)>;
  using ErrorCallback = std::function<void(int code, const std::string&)>;
  using KeyFrameRequestCallback = std::function<void()>;
  // (valueMs, writeLatency): backlog age (false) or average write time (true).
  using CongestionCallback = std::function<void(int, bool)>;

  FFmpegRtmpClient();
  ~FFmpegRtmpClient();
  FFmpegRtmpClient(const FFmpegRtmpClient&) = delete;
  FFmpegRtmpClient& operator=(const FFmpegRtmpClient&) = delete;

  // Before connect().
  void setStateCallback(StateCallback callback) { stateCallback_ = std::move(callback); }
  void setErrorCallback(ErrorCallback callback) { errorCallback_ = std::move(callback); }
  void setKeyFrameRequestCallback(KeyFrameRequestCallback callback) { keyFrameCallback_ = std::move(callback); }
  void setCongestionCallback(CongestionCallback callback) { congestionCallback_ = std::move(callback); }

  // Blocks at most `timeoutMs` (then FAILED "timeout"); true when publishing
  // (the FLV header may still be pending).
  bool connect(const std::string& url, const std::string& tcUrl, int timeoutMs);
  void disconnect();
  // Any thread: a connect or write under way gives up at once.
  void abort();
  bool isConnected() const { return state_.load() == RtmpConnectionState::CONNECTED; }
  RtmpConnectionState getState() const { return state_.load(); }
  double getUplinkRttMs() const;
  int64_t bytesSent() const { return bytesSent_.load(); }
  int64_t congestionDrops() const;

  void setVideoCodecParams(RtmpVideoCodec codec, const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                           const std::vector<uint8_t>& pps, int width, int height);
  void setAudioCodecParams(RtmpAudioCodec codec, const std::vector<uint8_t>& config, int sampleRate, int channels);
  void setVideoFps(int fps);
  void setExpectVideo(bool expect);
  // Hex key of the payload scrambling; empty: none. False (and the previous
  // key kept) for text ParseXorKeyHex refuses.
  bool setXorKey(const std::string& hexKey);

  // 0 queued/skipped/dropped, -22 bad arguments, -1 not ready.
  int sendVideoPacket(const uint8_t* data, size_t size, int64_t pts, int64_t dts, bool isKeyFrame);
  // 0 queued or buffered until the header, -22 bad arguments, -1 not connected.
  int sendAudioPacket(const uint8_t* data, size_t size, int64_t pts);

 private:
  void setState(RtmpConnectionState state, const std::string& message);
  bool tryWriteHeaderLocked(bool allowAudioOnly);
  bool writeHeaderLocked();
  bool writeBytesLocked(const std::vector<uint8_t>& bytes);
  void flushPendingAudioLocked();
  void enqueueAudio(std::vector<uint8_t> data, int64_t pts);
  void startSenderThread();
  void stopSenderThread();
  void senderLoop();
  void writeBatch(std::vector<PendingPacket>& batch);
  void writeMediaTag(const PendingPacket& packet, int64_t timestampMs);
  void reportWriteFailure(const RtmpConnection::Result& result, const char* what);

  mutable std::recursive_mutex clientLock_;
  std::unique_ptr<RtmpConnection> connection_;
  std::string redactedUrl_;
  bool hasVideoStream_ = false;
  bool hasAudioStream_ = false;
  RtmpVideoCodec videoCodec_ = RtmpVideoCodec::H264;
  std::vector<uint8_t> vps_, sps_, pps_;
  int width_ = 0, height_ = 0;
  int headerWidth_ = 0, headerHeight_ = 0;
  bool videoParamsSet_ = false;
  RtmpAudioCodec audioCodec_ = RtmpAudioCodec::AAC;
  std::vector<uint8_t> audioConfig_;
  int sampleRate_ = 0, channels_ = 0;
  bool audioParamsSet_ = false;
  int videoFps_ = 30;
  std::atomic<bool> expectVideo_{false};
  std::atomic<RtmpConnectionState> state_{RtmpConnectionState::DISCONNECTED};
  std::atomic<bool> headerWritten_{false};
  std::atomic<bool> headerAttempted_{false};
  int64_t headerDeadlineMs_ = 0;
  int64_t lastHeaderWaitLogMs_ = 0;
  bool firstKeyFrameSeen_ = false;
  std::atomic<int64_t> bytesSent_{0};
  std::atomic<bool> writeErrorReported_{false};
  std::atomic<bool> aborted_{false};
  uint8_t xorKey_[32] = {};
  size_t xorKeyLength_ = 0;

  mutable std::mutex queueLock_;
  std::condition_variable queueSignal_;
  InterleaveQueue queue_;
  std::deque<PendingPacket> preHeaderAudio_;
  size_t preHeaderAudioDropped_ = 0;
  std::thread senderThread_;
  std::atomic<bool> senderRunning_{false};
  std::atomic<bool> startDtsSet_{false};
  std::atomic<int64_t> startDtsOffset_{0};
  // Sender thread only.
  int64_t lastVideoDts_ = -1, lastAudioDts_ = -1;
  int64_t dtsAdjustCount_ = 0;
  double avgWriteMs_ = 0;
  int64_t lastWriteLatencySignalMs_ = 0;
  std::atomic<int> pendingWriteLatencyMs_{0};

  StateCallback stateCallback_;
  ErrorCallback errorCallback_;
  KeyFrameRequestCallback keyFrameCallback_;
  CongestionCallback congestionCallback_;
};

}  // namespace orvan::internal
