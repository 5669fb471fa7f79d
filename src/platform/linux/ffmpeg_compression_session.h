// Compression sessions over libavcodec: h264_vaapi / hevc_vaapi when a render
// node works, else libx264 / libx265 tuned for real time (zero latency, no
// B-frames, key frames only on request or by the GOP).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/annexb_sample_writer.h"
#include "platform/compression_session.h"
#include "platform/compression_settings.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orvan::internal {

// Software encoder settings. H.264: x264's fastest preset with CABAC put
// back (Main profile) and the deblocking filter left off. Measured at 1080p,
// 4 Mbit/s, against libwebrtc's OpenH264 in the same run
// (bench/video_encode_bench.cc):
// - CABAC: about 20% more time on moving content, but CAVLC needs 30% more
//   bits, which at the rate cap is 5 dB of PSNR (below OpenH264's).
// - The deblocking filter: about 2.5 dB on moving content and nothing on
//   desktop content, for about 20% of the wall time with slice threads
//   (10% of the CPU time).
// - Bit-rate control (its low-resolution analysis of every frame and the VBV
//   row by row) costs about a quarter of the CPU time; x264 runs without it
//   only at a constant QP, which keeps no bit rate. One lookahead thread
//   instead of one per slice saves CPU but lengthens each frame.
// No tolerance on the long-term average (ratetol=inf): the VBV (the target
// over any half second) alone bounds the rate, so cheap static frames leave
// their bits to the frames that need them; on desktop content that is about
// 4 dB more at 10% more bits, still under the target.
// Neither encoder reorders, looks ahead or cuts a key frame on its own.
inline constexpr char kSoftwareH264Preset[] = "ultrafast";
inline constexpr char kSoftwareH264Params[] =
    "scenecut=0:open-gop=0:bframes=0:rc-lookahead=0:sync-lookahead=0:cabac=1:no-deblock=1:ratetol=inf";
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
  // libx264 follows bitrate changes between frames; the others are reopened.
  bool reconfiguresInPlace() const { return encoder_ == "libx264"; }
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
  const CompressionOutputCallback callback_;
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
  AnnexBSampleWriter writer_;
  // Encoder timestamps (strictly increasing) -> the caller's presentation times.
  std::map<int64_t, MediaTime> pendingTimes_;
  int64_t lastEncoderPts_ = -1;
  int64_t lastInputTicks_ = 0;
  int64_t frameCount_ = 0;
};

}  // namespace orvan::internal
