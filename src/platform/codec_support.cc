#include "platform/codec_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/linux/ffmpeg_compression_session.h"

namespace orvan::internal {
namespace {

bool HasEncoder(const char* software, const char* hardware) {
  if (avcodec_find_encoder_by_name(software) != nullptr) return true;
  return avcodec_find_encoder_by_name(hardware) != nullptr && !WorkingVaapiRenderNode().empty();
}

}  // namespace

// libx264 is linked in: software H.264 is always there.
bool PlatformHasH264Encoder() { return true; }

bool PlatformHasH265Encoder() {
  static const bool has = HasEncoder("libx265", "hevc_vaapi");
  return has;
}

bool PlatformHasH265Decoder() {
  static const bool has = avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr;
  return has;
}

bool PlatformSupportsH265() { return PlatformHasH265Encoder() && PlatformHasH265Decoder(); }

bool PlatformHasHardwareH265Encoder() {
  static const bool has =
      avcodec_find_encoder_by_name("hevc_vaapi") != nullptr && !WorkingVaapiRenderNode().empty();
  return has;
}

}  // namespace orvan::internal
