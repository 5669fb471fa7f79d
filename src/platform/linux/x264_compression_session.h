// An H.264 compression session on libx264 itself, at a constant QP chosen per
// frame by QpRateController: x264's own bit-rate control analyses every
// picture at low resolution before coding it, which costs about a quarter of
// the encode time; at a constant QP it skips that work. Key frames, the
// key-frame interval and the bucket are kept here, so x264 reorders nothing,
// looks ahead at nothing and cuts no key frame of its own. Slice threads
// sized by SliceEncoderThreadsForPicture, one slice each.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/changed_area_meter.h"
#include "platform/encoder_session_base.h"
#include "platform/pixel_buffer.h"
#include "platform/qp_rate_controller.h"

typedef struct x264_t x264_t;
typedef struct x264_picture_t x264_picture_t;
typedef struct x264_nal_t x264_nal_t;

namespace orvan::internal {

// Encoder settings: x264's fastest preset with CABAC put back (Main profile)
// and the deblocking filter left off. Measured at 1080p, 4 Mbit/s, against
// libwebrtc's OpenH264 in the same run (bench/video_encode_bench.cc):
// - CABAC: about 20% more time on moving content, but CAVLC needs 30% more
//   bits, which at the rate cap is 5 dB of PSNR (below OpenH264's).
// - The deblocking filter: about 2.5 dB on moving content and nothing on
//   desktop content, for about 20% of the wall time with slice threads
//   (10% of the CPU time).
// - x264's own bit-rate control (its low-resolution analysis of every frame
//   and the VBV row by row) costs about a quarter of the CPU time; a QP
//   chosen per frame skips it and, kept steady, gives more PSNR at the same
//   bit rate.
inline constexpr char kSoftwareH264Preset[] = "ultrafast";
inline constexpr char kSoftwareH264Params[] =
    "scenecut=0:open-gop=0:bframes=0:rc-lookahead=0:sync-lookahead=0:cabac=1:no-deblock=1";

class X264CompressionSession : public EncoderSessionBase {
 public:
  X264CompressionSession(int32_t width, int32_t height, const SourceImageAttributes& attributes,
                         CompressionOutputCallback callback);
  ~X264CompressionSession() override;

  int setProperty(CompressionProperty property, const PropertyValue& value) override;
  int encodeFrame(PixelBuffer* image, MediaTime presentationTime, MediaTime duration, bool forceKeyFrame) override;
  int completeFrames() override;
  std::string encoderName() const override { return "libx264"; }

 private:
  bool isOpen() const override { return encoder_ != nullptr; }
  int openEncoder() override;
  void closeEncoder() override;
  void applyTarget();
  // x264 allocates and first touches its picture buffers while it codes the
  // first pictures; on a virtual machine those page faults made the first
  // key frame and the first delta frame of the 1080p desktop benchmark take
  // about 20 and 13 ms (10 and 2.3 ms once warmed up). Coding two flat
  // pictures at open, and dropping them, pays that before any frame is
  // waited for; the first real frame is a key frame, so the stream holds
  // nothing of them (nor the x264 version note of about 570 bytes x264 puts
  // in its first picture).
  bool warmUp();
  // Seconds since the previous frame from the caller's 90 kHz clock, which
  // may wrap or repeat (0 for the first frame or a step back).
  double elapsedSeconds(MediaTime presentationTime);
  // Points planes/strides at the picture: its own NV12 planes when it has
  // the session size, else a converted copy in the scratch buffer that does
  // not hold the previous picture.
  bool planesOf(PixelBuffer& image, uint8_t* planes[2], int strides[2]);
  // Share of the picture changed since the picture coded last (1 for a key
  // frame, or with nothing to compare with), and the unchanged-block map
  // behind it (empty when 1 was answered without a compare).
  double measureChanges(const PixelBuffer& image, const x264_picture_t& picture, bool key);
  // Keeps the picture just coded as the one the next frame is compared with:
  // a reference to `image` when x264 read its planes, else the scratch
  // buffer it was converted into (the next conversion uses the other one).
  void keepAsPrevious(PixelBuffer& image, const x264_picture_t& picture);
  void forgetPrevious();
  // Hands x264 the blocks the last measure found unchanged (for a delta
  // frame): it codes them as skipped without a search when its reference
  // holds them at this frame's QP or finer. On the 1080p desktop benchmark
  // content that took about 11 % off the steady delta frames (about 0.3 ms)
  // and 5 % off the bit rate at slightly better PSNR; the exact compare it
  // needs costs about 0.2 ms more than a sparse one did.
  void markUnchangedBlocks(x264_picture_t& picture);
  // Hands one encode call's output (`size` bytes, 0 for none) on.
  void deliver(const x264_nal_t* nals, int size, const x264_picture_t& out);

  QpRateController rate_;
  ChangedAreaMeter changes_;

  x264_t* encoder_ = nullptr;
  // Converted pictures, in turns: one may hold the previous picture.
  std::array<std::vector<uint8_t>, 2> scratch_;
  int scratchInUse_ = 0;  // the one planesOf converted into last
  // The picture coded last, compared with in place of a copy: x264 takes
  // its own copy of a picture before encodeFrame returns, and a pixel buffer
  // is not written while someone holds a reference to it (pools hand out
  // only released buffers), so holding one keeps the pixels as coded. A
  // caller that passes the very same buffer again may have rewritten it: that
  // picture is not compared (x264's own skip decision then applies).
  PixelBufferRef previous_;
  ChangedAreaMeter::Planes previousPlanes_;
  bool havePrevious_ = false;
  std::array<std::vector<uint8_t>, 2> blockMaps_;  // the unchanged-block maps of this frame and the one before
  int currentMap_ = 0;
  int64_t frameCount_ = 0;
  int64_t lastTicks_ = -1;
  int64_t framesSinceKey_ = 0;
};

}  // namespace orvan::internal
