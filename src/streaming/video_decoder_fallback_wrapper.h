// An IVideoDecoder that tries an ordered list of decoders and keeps the first
// whose init succeeds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/hw_video_decoder_interface.h"

namespace orvan::internal {

// Thread contract as IVideoDecoder. Owns its candidates; a release keeps them
// so that a later init can try them again.
class FallbackDecoderWrapper : public IVideoDecoder {
 public:
  explicit FallbackDecoderWrapper(std::vector<std::unique_ptr<IVideoDecoder>> candidates);
  ~FallbackDecoderWrapper() override;

  bool init(int codec, int width, int height, const uint8_t* extradata, int extradataSize) override;
  bool decode(const uint8_t* data, int size, int64_t ptsNs) override;
  void release() override;
  void flush() override;
  void drain() override;
  const char* name() const override;
  // "<failed names> init failed", "no decoder candidates", or "".
  const char* fallbackReason() const override { return fallbackReason_.c_str(); }
  bool needsSoftwareFallback() const override;
  bool emitsInDecodeOrder() const override;
  void setAsyncOutput(bool enabled) override;
  void setFrameCallback(VideoFrameCallback callback) override;

 private:
  std::vector<std::unique_ptr<IVideoDecoder>> candidates_;
  IVideoDecoder* active_ = nullptr;
  std::string fallbackReason_;
};

}  // namespace orvan::internal
