// Compression sessions over libavcodec: h264_vaapi / hevc_vaapi when a render
// node works, else libx265 for HEVC tuned for real time (zero latency, no
// B-frames, key frames only on request or by the GOP). Software H.264 runs on
// libx264 itself (x264_compression_session.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/encoded_sample_output.h"
#include "platform/compression_session.h"
#include "platform/compression_settings.h"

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

class FfmpegCompressionSession : public ICompressionSession {
 public:
  // `hardware`: use the VA-API encoder on `renderNode`.
  FfmpegCompressionSession(int32_t width, int32_t height, uint32_t codecType, const SourceImageAttributes& attributes,
                           CompressionOutputCallback callback, std::string encoder, std::string renderNode);
  ~FfmpegCompressionSession() override;

  int setProperty(CompressionProperty property, const PropertyValue& value) override;
  int copyUsingHardwareAcceleratedEncoder(bool& out) const override;
  int prepareToEncodeFrames() override;
  std::shared_ptr<PixelBufferPool> pixelBufferPool() override;
  int encodeFrame(PixelBuffer* image, MediaTime presentationTime, MediaTime duration, bool forceKeyFrame) override;
  int completeFrames() override;
  void invalidate() override;
  std::string encoderName() const override { return encoder_; }

 private:
  bool isHardware() const { return !renderNode_.empty(); }
  bool isHevc() const { return codecType_ == kCodecTypeHEVC; }
  int openEncoder();
  void closeEncoder();
  void applyRateControl();
  AVFrame* makeInputFrame(PixelBuffer& image);
  int receivePackets();
  void deliverPacket(const AVPacket& packet);

  const int32_t width_;
  const int32_t height_;
  // 4:2:0 encoders take even sizes only, and a crop window cannot remove a
  // single line (its unit is two): an odd edge line is left out.
  const int32_t codedWidth_;
  const int32_t codedHeight_;
  const uint32_t codecType_;
  const SourceImageAttributes attributes_;
  const std::string encoder_;
  const std::string renderNode_;

  CompressionSettings settings_;
  double nominalFrameRate_ = 0.0;  // the rate the open encoder was given

  bool invalid_ = false;
  bool reopen_ = false;  // a property changed that the open encoder cannot follow
  bool fullRange_ = false;  // the sample range the encoder signals; follows the input
  AVCodecContext* context_ = nullptr;
  AVBufferRef* hwDevice_ = nullptr;
  AVBufferRef* hwFrames_ = nullptr;
  std::shared_ptr<PixelBufferPool> pool_;
  EncodedSampleOutput output_;
  int64_t lastEncoderPts_ = -1;
  int64_t lastInputTicks_ = 0;
  int64_t frameCount_ = 0;
};

}  // namespace orvan::internal
