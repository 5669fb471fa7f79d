// Compression sessions over libavcodec: h264_vaapi / hevc_vaapi when a render
// node works, else libx265 for HEVC tuned for real time (zero latency, no
// B-frames, key frames only on request or by the GOP). Software H.264 runs on
// libx264 itself (x264_compression_session.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/encoder_session_base.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orvan::internal {

// Software HEVC settings: libx265 tuned for real time; it reorders nothing,
// looks ahead at nothing and cuts no key frame on its own.
inline constexpr char kSoftwareHevcPreset[] = "ultrafast";
inline constexpr char kSoftwareHevcParams[] =
    "log-level=error:scenecut=0:open-gop=0:bframes=0:rc-lookahead=0:frame-threads=1:repeat-headers=1:info=0";

// First /dev/dri/renderD* node on which a VA-API device opens, or empty.
// Probed once per process.
std::string WorkingVaapiRenderNode();

class FfmpegCompressionSession : public EncoderSessionBase {
 public:
  // `hardware`: use the VA-API encoder on `renderNode`.
  FfmpegCompressionSession(int32_t width, int32_t height, uint32_t codecType, const SourceImageAttributes& attributes,
                           CompressionOutputCallback callback, std::string encoder, std::string renderNode);
  ~FfmpegCompressionSession() override;

  int setProperty(CompressionProperty property, const PropertyValue& value) override;
  int encodeFrame(PixelBuffer* image, MediaTime presentationTime, MediaTime duration, bool forceKeyFrame) override;
  int completeFrames() override;
  std::string encoderName() const override { return encoder_; }

 private:
  bool isOpen() const override { return context_ != nullptr; }
  int openEncoder() override;
  void closeEncoder() override;
  bool isHardware() const override { return !renderNode_.empty(); }
  bool isHevc() const { return codecType_ == kCodecTypeHEVC; }
  void applyRateControl();
  AVFrame* makeInputFrame(PixelBuffer& image);
  int receivePackets();
  void deliverPacket(const AVPacket& packet);

  const std::string encoder_;
  const std::string renderNode_;
  double nominalFrameRate_ = 0.0;  // the rate the open encoder was given
  AVCodecContext* context_ = nullptr;
  AVBufferRef* hwDevice_ = nullptr;
  AVBufferRef* hwFrames_ = nullptr;
  int64_t lastEncoderPts_ = -1;
  int64_t lastInputTicks_ = 0;
  int64_t frameCount_ = 0;
};

}  // namespace orvan::internal
