// The SDK's video encoder for publishers: takes IVideoFrames, drives a
// libwebrtc encoder of the SDK's factory (platform H.264 with the software
// fallback) outside any peer connection on a worker thread of its own, and
// hands out Annex-B EncodedVideoFrames with their parameter sets.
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

#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "encoder/encoded_frame.h"
#include "orvan/video_frame.h"
#include "streaming/live_push/pusher_interfaces.h"

namespace orvan::internal {

struct VideoEncoderConfig {
  int32_t width = 1280;  // <= 0: the first frame's
  int32_t height = 720;
  int32_t frameRate = 30;  // <= 0 counts as 30
  int32_t bitrate = 2500000;
  int32_t minBitrate = 500000;
  int32_t maxBitrate = 5000000;
  int32_t gop = 60;  // frames between key frames; <= 0: 30
  VideoCodecType codec = VideoCodecType::H264;
};

// Frames queued beyond this are dropped (the encoder cannot keep up).
inline constexpr size_t kMaxQueuedEncoderFrames = 3;

// Threads: onFrame from the producer's thread; the setters from any thread;
// the encoded-frame callback runs on the worker thread "orvan-video-encode".
class WebRTCEncoderAdapter : public IPushVideoEncoder {
 public:
  using EncodedCallback = std::function<void(const EncodedVideoFrame&)>;
  using ErrorCallback = std::function<void(int code, const std::string& message)>;

  explicit WebRTCEncoderAdapter(std::unique_ptr<webrtc::VideoEncoderFactory> factory);
  ~WebRTCEncoderAdapter() override;

  // Stores the configuration; the encoder is built at the first frame (at
  // that frame's size when the configuration gives none). Always 0.
  int initializeDeferred(const VideoEncoderConfig& config);
  void release();
  bool isReady() const;

  // Paced to the configured frame rate, queued, encoded on the worker.
  void onFrame(const std::shared_ptr<IVideoFrame>& frame);
  void setEncodedFrameCallback(EncodedCallback callback);
  void setErrorCallback(ErrorCallback callback);

  // IPushVideoEncoder.
  void setBitrate(int bitsPerSecond) override;
  void setFrameRate(int fps) override;
  void requestKeyFrame() override { keyFrameRequested_.store(true); }
  std::string name() const override;

  int64_t encodedFrames() const { return encodedFrames_.load(); }

 private:
  class Sink;
  void workerLoop();
  void encodeOne(const std::shared_ptr<IVideoFrame>& frame);
  bool buildEncoderLocked(int width, int height);
  void applyRatesLocked();
  void onEncoded(const webrtc::EncodedImage& image);

  std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
  std::unique_ptr<Sink> sink_;

  mutable std::mutex configMutex_;  // the encoder and its settings
  VideoEncoderConfig config_;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  mutable std::mutex nameMutex_;  // encoderName_ only; taken under no other lock
  std::string encoderName_;  // nameMutex_
  bool deferred_ = false;
  bool failed_ = false;
  int64_t framesIn_ = 0;

  std::atomic<int> bitrate_{0};
  std::atomic<int> frameRate_{0};
  std::atomic<int> configuredFrameRate_{30};
  std::atomic<bool> ratesChanged_{false};
  std::atomic<bool> keyFrameRequested_{true};
  std::atomic<int64_t> encodedFrames_{0};

  // Pacing window (producer thread only).
  int paceRate_ = 0;
  int64_t paceStartNs_ = 0;
  int64_t paceCount_ = 0;

  std::mutex queueMutex_;
  std::condition_variable queueSignal_;
  std::deque<std::shared_ptr<IVideoFrame>> queue_;
  uint64_t queueDrops_ = 0;  // frames the full queue pushed out (queueMutex_)
  std::thread worker_;
  bool running_ = false;

  std::mutex callbackMutex_;
  EncodedCallback encodedCallback_;
  ErrorCallback errorCallback_;
  // Capture time of each frame handed to the encoder, by RTP timestamp.
  std::mutex ptsMutex_;
  std::deque<std::pair<uint32_t, int64_t>> pendingPts_;
};

// An adapter over the SDK's encoder factory with only "H264" enabled.
std::shared_ptr<WebRTCEncoderAdapter> CreateWebRTCEncoderAdapter();

// Finds SPS and PPS (and the VPS of H.265) in an Annex-B access unit.
bool ExtractParameterSets(const uint8_t* data, size_t size, bool hevc, std::vector<uint8_t>* vps,
                          std::vector<uint8_t>* sps, std::vector<uint8_t>* pps);

}  // namespace orvan::internal
