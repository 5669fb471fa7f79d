// A libwebrtc video encoder over an ordered list of encoders: initialises at
// the first frame, and moves to the next encoder when the current one asks for
// software fallback or fails three times in a row, re-encoding that frame as a
// key frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "encoder/key_frame_request.h"

namespace orvan::internal {

// Every operation runs on one encoder thread (libwebrtc's or the SDK
// adapter's); the fallback re-encode is nested inside the failing Encode.
class VideoEncoderFallbackWrapper : public webrtc::VideoEncoder {
 public:
  struct EncoderEntry {
    std::unique_ptr<webrtc::VideoEncoder> encoder;
    bool usable = true;
    std::string name;
  };

  static constexpr uint32_t kMaxConsecutiveErrors = 3;

  explicit VideoEncoderFallbackWrapper(std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders);
  ~VideoEncoderFallbackWrapper() override;

  void SetFecControllerOverride(webrtc::FecControllerOverride* override) override;
  using webrtc::VideoEncoder::InitEncode;
  int InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override;
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float packetLossRate) override;
  void OnRttUpdate(int64_t rttMs) override;
  void OnLossNotification(const LossNotification& lossNotification) override;
  EncoderInfo GetEncoderInfo() const override;

  size_t currentIndex() const { return current_; }
  bool usable(size_t index) const { return index < entries_.size() && entries_[index].usable; }

 private:
  webrtc::VideoEncoder* currentEncoder() const;
  int32_t fallBack(const webrtc::VideoFrame& frame);
  bool switchToNextEncoder();
  bool reinitialize(int width, int height);
  bool tryInitialize(size_t index);
  void prime(webrtc::VideoEncoder& encoder);

  std::vector<EncoderEntry> entries_;
  size_t current_ = 0;
  int state_ = 0;  // 0 not set up, 1 settings stored, 2 an encoder is initialised
  webrtc::VideoCodec codec_;
  std::optional<webrtc::VideoEncoder::Settings> settings_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::optional<RateControlParameters> rates_;
  std::optional<float> packetLossRate_;
  std::optional<int64_t> rttMs_;
  std::optional<LossNotification> lossNotification_;
  int32_t initializedWidth_ = 0;
  int32_t initializedHeight_ = 0;
  uint32_t consecutiveErrors_ = 0;
  // Key frames the local source asked for (frame ids).
  KeyFrameRequestWatch keyFrameRequests_;
};

// Null (logged) for an empty list; the encoder itself for a list of one; a
// wrapper over two or more.
std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoderFallbackWrapper(
    std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders);

}  // namespace orvan::internal
