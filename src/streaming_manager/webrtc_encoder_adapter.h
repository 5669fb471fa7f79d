// The SDK's video encoder for publishers (orvan::IVideoEncoder): takes
// IVideoFrames, drives a libwebrtc encoder of the SDK's factory (platform
// H.264 with the software fallback) outside any peer connection on a worker
// thread of its own, and hands out Annex-B EncodedVideoFrames with their
// parameter sets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/video_frame_buffer.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "encoder/encoded_frame.h"
#include "orvan/video_encoder.h"
#include "streaming/live_push/pusher_interfaces.h"

namespace orvan::internal {

// Frames queued beyond this push out the oldest (the encoder cannot keep up).
inline constexpr size_t kMaxQueuedEncoderFrames = 5;

// Threads: onFrame from the producer (it never waits for the encoder);
// encode on the worker "orvan-video-encode" (or a caller's thread); the rest
// from any thread. The encoded-frame callback runs on the thread the libwebrtc
// encoder delivers on (the worker, as the SDK's encoders complete frames
// synchronously). Rate changes reach the libwebrtc encoder on the encoding
// thread, before the next frame: SetRates and Encode are never concurrent.
class WebRTCEncoderAdapter : public IVideoEncoder {
 public:
  explicit WebRTCEncoderAdapter(std::unique_ptr<webrtc::VideoEncoderFactory> factory);
  ~WebRTCEncoderAdapter() override;

  // IVideoFrameSink.
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  std::string sinkName() const override { return "WebRTCEncoderAdapter"; }
  bool isReady() const override;

  // IVideoEncoder.
  int initialize(const VideoEncoderConfig& config) override;
  void release() override;
  bool isInitialized() const override { return initialized_.load(); }
  int encode(const std::shared_ptr<IVideoFrame>& frame) override;
  void requestKeyFrame() override { keyFrameRequested_.store(true); }
  int setBitrate(int bitsPerSecond) override;
  int setFrameRate(int fps) override;
  VideoEncoderConfig getConfig() const override;
  EncoderType getType() const override { return EncoderType::WebRTC; }
  std::string getName() const override;
  void setEncodedFrameCallback(EncodedVideoFrameCallback callback) override;
  void setErrorCallback(VideoEncoderErrorCallback callback) override;
  void flush() override;

  // Stores the configuration; the encoder is built by the first frame's
  // encode (at that frame's size where the configuration gives none). 0.
  int initializeDeferred(const VideoEncoderConfig& config);

  // Frames handed successfully to the libwebrtc encoder.
  int64_t frameCount() const { return frameCount_.load(); }
  // From now on a producer faster than the configured frame rate is held to
  // it, as setFrameRate would, before any rate is set (a publisher whose
  // encoder is built only at its first frame cannot set one sooner).
  void holdToConfiguredRate() { paceConfiguredRate_.store(true); }

 private:
  class Sink;
  int initializeEncoderLocked(int width, int height);
  void startWorker();
  void stopWorker();
  void workerLoop(uint64_t generation);
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> toWebRtcBuffer(const IVideoFrame& frame);
  void applyPendingRates();
  // The frame's RTP time (encoding thread).
  uint32_t rtpTimestampFor(const IVideoFrame& frame);
  // Measures the source's frame rate at each encoded frame (encoding thread).
  void noteInputRate();
  // The rate for the libwebrtc encoder: the source's, at most the set or
  // configured one.
  int encoderFrameRate() const;
  void onEncoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info);

  std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
  std::unique_ptr<Sink> sink_;  // configMutex_ for replacement
  std::unique_ptr<webrtc::VideoEncoder> encoder_;  // built and freed under configMutex_

  mutable std::mutex configMutex_;
  VideoEncoderConfig config_;  // configMutex_; width/height: the size really used
  webrtc::VideoCodec codecSettings_;  // configMutex_
  // Read by the encoding path without the lock; written under configMutex_
  // while no frame is being encoded (before the worker starts).
  std::atomic<int> configWidth_{0};
  std::atomic<int> configHeight_{0};
  std::atomic<int> configFrameRate_{30};
  std::atomic<int> configGop_{0};
  mutable std::mutex nameMutex_;  // encoderName_ only; taken under no other lock
  std::string encoderName_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> keyFrameRequested_{false};
  std::atomic<bool> deferred_{false};
  std::atomic<int> bitrate_{0};    // current bps
  std::atomic<int> frameRate_{0};  // fps of setFrameRate; 0 until it succeeds
  std::atomic<bool> paceConfiguredRate_{false};
  std::atomic<bool> ratesPending_{false};
  std::atomic<int64_t> frameCount_{0};

  // Input pacing (the producer's thread only).
  int paceRate_ = 0;
  int64_t paceStartNs_ = 0;
  int64_t paceCount_ = 0;
  int64_t lastAcceptedNs_ = 0;
  // The RTP clock (the encoding thread only): the stream time of the last
  // frame in ns, the capture time it had, and when it was encoded; -1 before
  // the first frame.
  int64_t streamTimeNs_ = -1;
  int64_t lastCaptureNs_ = 0;
  int64_t lastEncodeNs_ = 0;
  // Stream times of the last second's frames, the frame rate they give (0
  // until measured) and the rate the libwebrtc encoder was last given
  // (encoding thread; encoderFps_ also at initialisation).
  std::deque<int64_t> recentStreamNs_;
  int measuredFps_ = 0;
  int encoderFps_ = 0;

  std::mutex queueMutex_;
  std::condition_variable queueSignal_;
  std::deque<std::shared_ptr<IVideoFrame>> queue_;  // queueMutex_
  std::thread worker_;  // queueMutex_ for start and stop
  std::atomic<bool> running_{false};  // a worker is live; changed under queueMutex_
  uint64_t workerGeneration_ = 0;  // queueMutex_; a worker runs while it is its own

  std::mutex callbackMutex_;
  EncodedVideoFrameCallback encodedCallback_;  // callbackMutex_
  VideoEncoderErrorCallback errorCallback_;   // callbackMutex_
};

// An adapter over the SDK's encoder factory with only "H264" enabled,
// uninitialised.
std::shared_ptr<WebRTCEncoderAdapter> CreateWebRTCEncoderAdapter();

// The adapter as the RTMP pusher drives it (rates, key frames, name).
std::shared_ptr<IPushVideoEncoder> AsPushVideoEncoder(std::shared_ptr<WebRTCEncoderAdapter> adapter);

// Process-wide count of frames a full queue pushed out.
uint64_t EncoderQueueDrops();

// Finds SPS and PPS (and the VPS of H.265) in an access unit: Annex B, or
// 4-byte length-prefixed NAL units. True when all the codec's sets were found.
bool ExtractParameterSets(const uint8_t* data, size_t size, bool hevc, std::vector<uint8_t>* vps,
                          std::vector<uint8_t>* sps, std::vector<uint8_t>* pps);

}  // namespace orvan::internal
