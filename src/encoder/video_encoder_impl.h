// libwebrtc video encoder over an encoder core: settings, per-frame records
// and rate updates in, Annex B encoded images with codec-specific info out,
// plus frame-gap and 5-second encode statistics in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "encoder/key_frame_request.h"
#include "encoder/video_encoder.h"
#include "encoder/video_encoder_core.h"
#include "media/base/codec.h"

namespace orvan::internal {

// All operations are called on one encoder thread (libwebrtc's, the fallback
// wrapper's or the SDK adapter's); the class holds no lock.
class VideoEncoderImpl : public VideoEncoder {
 public:
  // One statistics window of encode samples.
  struct EncWindow {
    int64_t startUs = 0;  // 0: not started
    int32_t keyFrames = 0;
    std::vector<int32_t> bytes;
    std::vector<int32_t> encodeUs;
    std::vector<int32_t> deliveryUs;
    std::vector<int32_t> captureToSubmitUs;
    std::vector<int32_t> captureToEncodeEndUs;
  };

  static constexpr size_t kOutputPoolSize = 5;
  static constexpr size_t kOutputBufferCapacity = 65536;

  VideoEncoderImpl(const cricket::VideoCodec& codec, std::unique_ptr<IVideoEncoderCore> core, uint32_t deviceId,
                   uint64_t adapterId);
  ~VideoEncoderImpl() override;

  using VideoEncoder::InitEncode;
  int InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings,
                 PixelFormat pixelFormat) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

  // Replaces the microsecond clock (tests); milliseconds are derived from it.
  void setClockForTesting(std::function<int64_t()> nowUs) { nowUs_ = std::move(nowUs); }
  size_t outputPoolSizeForTesting() const { return outputPool_.size(); }

 private:
  std::error_code submit(VideoEncodeFrameInfo& info);
  std::error_code encodeOutput(VideoEncodeFrameInfo& info);
  rtc::scoped_refptr<EncodedImageBuffer> takeOutputBuffer();
  void checkFrameGap(int64_t nowMs, int64_t encodeStartMs, size_t bytes, bool keyFrame);
  void recordStatistics(size_t bytes, bool keyFrame, int64_t encodeUs, int64_t deliveryUs);
  int64_t nowUs() const { return nowUs_(); }
  int64_t nowMs() const { return nowUs_() / 1000; }

  std::unique_ptr<IVideoEncoderCore> core_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  int state_ = 0;  // 0 released, 2 initialised
  int64_t queueDelayMs_ = 0;
  uint16_t currentFrameId_ = 0;
  int64_t previousEncodeEndMs_ = -1;
  int64_t previousGapMs_ = 1000000;
  EncWindow window_;
  int64_t submitStartUs_ = 0;
  int64_t submitEndUs_ = 0;
  std::vector<rtc::scoped_refptr<EncodedImageBuffer>> outputPool_;
  uint32_t lastTargetBitrate_ = 0;
  uint32_t lastFrameRate_ = 60;
  bool forceNextRateUpdate_ = true;
  bool lastNetworkLimited_ = false;
  uint32_t maxBitrate_ = 0;
  std::function<int64_t()> nowUs_;
  // Key frames the local source asked for (frame ids).
  KeyFrameRequestWatch keyFrameRequests_;
};

}  // namespace orvan::internal
