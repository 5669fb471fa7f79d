#include "platform/video_renderer_choice.h"

#include <cstdlib>

#include "internal/webrtc_compat.h"
#include "platform/linux/gl_video_renderer.h"
#include "platform/linux/video_render_surface.h"
#include "platform/linux/xshm_video_renderer.h"

namespace orvan {
namespace {

constexpr const char* kLogTag = "VideoRendererChoice";

std::string RendererSetting() {
  const char* value = std::getenv(internal::kRendererEnvironmentVariable);
  return value != nullptr ? value : "";
}

internal::RendererMakers PlatformMakers() {
  return {[] { return std::unique_ptr<IVideoRenderer>(std::make_unique<GlVideoRenderer>()); },
          [] { return createXShmVideoRenderer(); }};
}

}  // namespace

namespace internal {

std::unique_ptr<IVideoRenderer> ChooseVideoRenderer(const std::string& setting,
                                                    const std::function<bool()>& openGlUsable,
                                                    const RendererMakers& makers) {
  if (setting == kRendererSoftware) {
    RTC_LOG(LS_WARNING) << kLogTag << ": ORVAN_RENDERER=" << kRendererSoftware << " → using the XShm renderer";
    return makers.software();
  }
  if (openGlUsable()) {
    RTC_LOG(LS_INFO) << kLogTag << ": using the OpenGL renderer (GLX)";
    return makers.openGl();
  }
  if (setting == kRendererOpenGl) {
    RTC_LOG(LS_ERROR) << kLogTag << ": ORVAN_RENDERER=" << kRendererOpenGl << " forced but OpenGL unavailable";
    return nullptr;
  }
  RTC_LOG(LS_WARNING) << kLogTag << ": OpenGL unavailable → falling back to the XShm renderer";
  return makers.software();
}

}  // namespace internal

std::unique_ptr<IVideoRenderer> createPreferredVideoRenderer() {
  return internal::ChooseVideoRenderer(
      RendererSetting(), [] { return internal::OpenGlOnX11Available() && internal::GlxOnDisplayNamed(nullptr); },
      PlatformMakers());
}

std::unique_ptr<IVideoRenderer> createPreferredVideoRendererFor(void* display) {
  return internal::ChooseVideoRenderer(
      RendererSetting(), [display] { return internal::OpenGlOnX11Available() && internal::GlxOnDisplay(display); },
      PlatformMakers());
}

}  // namespace orvan
