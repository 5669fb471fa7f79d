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

// `display` an Xlib Display*, or the one $DISPLAY names when `named`.
internal::OpenGlSupport ProbeOpenGl(void* display, bool named) {
  internal::OpenGlSupport support;
  if (!internal::OpenGlOnX11Available()) return support;
  const internal::GlxRenderer glx = named ? internal::GlxRendererOfDisplayNamed(nullptr)
                                          : internal::GlxRendererOfDisplay(display);
  support.usable = glx.offered;
  support.softwareRasterizer = glx.softwareRasterizer;
  support.renderer = glx.name;
  return support;
}

}  // namespace

namespace internal {

std::unique_ptr<IVideoRenderer> ChooseVideoRenderer(const std::string& setting,
                                                    const std::function<OpenGlSupport()>& probeOpenGl,
                                                    const RendererMakers& makers) {
  if (setting == kRendererSoftware) {
    RTC_LOG(LS_WARNING) << kLogTag << ": ORVAN_RENDERER=" << kRendererSoftware << " → using the XShm renderer";
    return makers.software();
  }
  const OpenGlSupport openGl = probeOpenGl();
  const std::string rendererName = openGl.renderer.empty() ? std::string("unnamed") : openGl.renderer;
  if (openGl.usable && openGl.softwareRasterizer && setting != kRendererOpenGl) {
    RTC_LOG(LS_WARNING) << kLogTag << ": OpenGL is rasterised by the CPU (" << rendererName
                        << ") → using the XShm renderer, which draws a frame in a fraction of the time";
    return makers.software();
  }
  if (openGl.usable) {
    RTC_LOG(LS_INFO) << kLogTag << ": using the OpenGL renderer (GLX, " << rendererName << ")";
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
  return internal::ChooseVideoRenderer(RendererSetting(), [] { return ProbeOpenGl(nullptr, true); }, PlatformMakers());
}

std::unique_ptr<IVideoRenderer> createPreferredVideoRendererFor(void* display) {
  return internal::ChooseVideoRenderer(RendererSetting(), [display] { return ProbeOpenGl(display, false); },
                                       PlatformMakers());
}

}  // namespace orvan
