// What every compression session here shares: the coded size, the settings,
// the output, the pixel-buffer pool, and the life cycle around the encoder
// (opened on first use, reopened when the input's sample range changes,
// dropped by invalidate). Subclasses own the encoder itself.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/compression_session.h"
#include "platform/compression_settings.h"
#include "platform/encoded_sample_output.h"

namespace orvan::internal {

class EncoderSessionBase : public ICompressionSession {
 public:
  int copyUsingHardwareAcceleratedEncoder(bool& out) const override;
  int prepareToEncodeFrames() override;
  std::shared_ptr<PixelBufferPool> pixelBufferPool() override;
  // Subclasses call it from their destructors too (it closes their encoder).
  void invalidate() override;

 protected:
  EncoderSessionBase(int32_t width, int32_t height, uint32_t codecType, const SourceImageAttributes& attributes,
                     CompressionOutputCallback callback);

  // Before encoding `image`: checks the call, follows the picture's sample
  // range (signalled in the parameter sets, so a change reopens the encoder
  // with a key frame) and opens the encoder when needed. kSessionSuccess, or
  // the status encodeFrame returns.
  int readyFor(const PixelBuffer* image, MediaTime presentationTime);
  // The end of a successful openEncoder: the pool exists, nothing is pending.
  void encoderOpened();

  // Callers count presentation times on the 90 kHz RTP clock, 32 bits wide.
  static constexpr int kRtpClockRate = 90000;
  static int64_t RtpTicks(MediaTime time) { return time.value * kRtpClockRate / time.timescale; }
  // From `previous` to `ticks` on that clock, across a wrap; negative when
  // the time went back.
  static int32_t RtpTicksSince(int64_t ticks, int64_t previous) {
    return static_cast<int32_t>(static_cast<uint32_t>(ticks) - static_cast<uint32_t>(previous));
  }

  virtual bool isOpen() const = 0;
  virtual int openEncoder() = 0;
  virtual void closeEncoder() = 0;
  virtual bool isHardware() const { return false; }

  const int32_t width_;
  const int32_t height_;
  // 4:2:0 encoders take even sizes only, and a crop window cannot remove a
  // single line (its unit is two): an odd edge line is left out.
  const int32_t codedWidth_;
  const int32_t codedHeight_;
  const uint32_t codecType_;
  const SourceImageAttributes attributes_;
  CompressionSettings settings_;
  EncodedSampleOutput output_;
  bool invalid_ = false;
  bool reopen_ = false;     // something changed that the open encoder cannot follow
  bool fullRange_ = false;  // the sample range the encoder signals; follows the input

 private:
  std::shared_ptr<PixelBufferPool> pool_;
};

}  // namespace orvan::internal
