#include "platform/linux/ffmpeg_decompression_vaapi.h"

#include <glob.h>

#include <mutex>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "internal/webrtc_compat.h"

namespace orvan::internal {
namespace {

constexpr char kRenderNodePattern[] = "/dev/dri/renderD*";

AVBufferRef* ProbeDevice() {
  glob_t nodes{};
  if (glob(kRenderNodePattern, 0, nullptr, &nodes) != 0) return nullptr;
  AVBufferRef* device = nullptr;
  for (size_t i = 0; i < nodes.gl_pathc && device == nullptr; ++i) {
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nodes.gl_pathv[i], nullptr, 0) < 0) {
      device = nullptr;
      continue;
    }
    RTC_LOG(LS_INFO) << "FfmpegDecompressionSession: VA-API device on " << nodes.gl_pathv[i];
  }
  globfree(&nodes);
  return device;
}

}  // namespace

AVBufferRef* AcquireVaapiDevice() {
  static std::once_flag once;
  static AVBufferRef* device = nullptr;  // held for the process's life
  std::call_once(once, [] { device = ProbeDevice(); });
  return device ? av_buffer_ref(device) : nullptr;
}

AVPixelFormat PickVaapiFormat(AVCodecContext* context, const AVPixelFormat* offered) {
  AVPixelFormat software = AV_PIX_FMT_NONE;
  for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
    if (*format == AV_PIX_FMT_VAAPI) return *format;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*format);
    if (software == AV_PIX_FMT_NONE && descriptor && !(descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
      software = *format;
    }
  }
  return software;
}

}  // namespace orvan::internal
