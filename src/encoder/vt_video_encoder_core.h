// The SDK's hardware-style H.264/HEVC encoder core over one platform
// compression session, handing out Annex B access units synchronously.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "encoder/video_encoder_core.h"
#include "platform/compression_session.h"
#include "platform/pixel_buffer_transfer.h"

namespace orvan::internal {

inline constexpr uint8_t kAnnexBStartCode4[4] = {0x00, 0x00, 0x00, 0x01};
inline constexpr uint8_t kAnnexBStartCode3[3] = {0x00, 0x00, 0x01};

// Logs (error) "VTVideoEncoderCore: <what> failed: <description> (status=N)"
// for a non-zero status; nothing for 0.
void LogOSStatus(const char* what, int status);

// Real time, no frame reordering, speed before quality, BT.709, key frames on
// request unless a fixed interval is configured. Thread contract as in
// IVideoEncoderCore; the session's output callback may run on any thread.
class VTVideoEncoderCore : public IVideoEncoderCore {
 public:
  struct EncodedFrame {
    std::vector<uint8_t> data;  // Annex B
    int64_t ptsMs = 0;
    int64_t dtsMs = 0;
    bool keyFrame = false;
  };

  VTVideoEncoderCore();
  ~VTVideoEncoderCore() override;

  std::error_code Init(const VideoEncoderSetting& setting) override;
  std::error_code SubmitFrame(VideoEncodeFrameInfo& info) override;
  std::error_code Encode(VideoEncodeFrameInfo& info) override;
  void Release() override;
  void SetRate(const RateControl& rateControl) override;
  std::string_view ImplementName() const override { return kName; }
  void RequestKeyFrame() override;

  // Observers for tests.
  uint32_t currentBitrate() const;
  uint32_t currentFrameRate() const;
  int state() const;

 private:
  static constexpr std::string_view kName = "VTVideoEncoderCore";

  void releaseLocked();
  bool createSessionLocked(int32_t width, int32_t height, VideoCodec codec);
  void configureSessionLocked();
  bool setBitrateLocked(uint32_t target, uint32_t maximum);
  PixelBufferRef makeInputPixelBufferLocked(const VideoEncodeFrameInfo& info);
  bool copyIntoLocked(const VideoEncodeFrameInfo& info, PixelBuffer& destination);
  void onOutput(int status, uint32_t infoFlags, const EncodedSample* sample);
  bool convertToAnnexB(const EncodedSample& sample, std::vector<uint8_t>& out, bool& keyFrame);
  bool extractParameterSets(const FormatDescription& format);

  std::unique_ptr<ICompressionSession> session_;
  std::unique_ptr<PixelTransferSession> transferSession_;
  VideoEncoderSetting setting_;
  int state_ = 0;
  std::atomic<bool> keyFrameRequested_{false};
  uint64_t submittedFrames_ = 0;
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  std::vector<uint8_t> vps_;
  std::deque<EncodedFrame> outputQueue_;
  uint64_t droppedFrames_ = 0;  // by the session, to keep its rate; under outputMutex_
  std::mutex outputMutex_;
  mutable std::mutex mutex_;
  const uint32_t sourcePixelFormat_ = kPixelFormat420v;
  uint32_t currentBitrate_ = 0;
  uint32_t currentFrameRate_ = 30;
};

std::unique_ptr<IVideoEncoderCore> CreateVTVideoEncoderCore();

}  // namespace orvan::internal
