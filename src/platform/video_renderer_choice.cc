#include "platform/video_renderer_choice.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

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

// `displayName` empty for $DISPLAY.
internal::OpenGlSupport ProbeOpenGl(const std::string& displayName) {
  internal::OpenGlSupport support;
  if (!internal::OpenGlOnX11Available()) return support;
  const internal::GlxRenderer glx =
      internal::GlxRendererOfDisplayNamed(displayName.empty() ? nullptr : displayName.c_str());
  support.usable = glx.offered && glx.context;
  support.softwareRasterizer = glx.softwareRasterizer;
  support.indirect = !glx.direct;
  support.renderer = glx.name;
  return support;
}

// The choices made so far, by (setting, display name).
struct DecidedKinds {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, internal::RendererKind> kinds;  // guarded by mutex
};

DecidedKinds& Decided() {
  static DecidedKinds* const decided = new DecidedKinds;
  return *decided;
}

// The choice for a display, made (probed and logged) on the first call for
// that display and setting in this process: a probe makes an OpenGL context,
// which is not worth repeating for every view. A server that comes back under
// the same name keeps the first choice.
internal::RendererKind DecidedKind(const std::string& displayName) {
  DecidedKinds& decided = Decided();
  const std::string setting = RendererSetting();
  const std::lock_guard<std::mutex> lock(decided.mutex);
  const auto key = std::make_pair(setting, displayName);
  const auto found = decided.kinds.find(key);
  if (found != decided.kinds.end()) return found->second;
  const internal::RendererKind kind =
      internal::ChooseRendererKind(setting, [&displayName] { return ProbeOpenGl(displayName); });
  decided.kinds.emplace(key, kind);
  return kind;
}

}  // namespace

namespace internal {

RendererKind ChooseRendererKind(const std::string& setting, const std::function<OpenGlSupport()>& probeOpenGl) {
  if (setting == kRendererSoftware) {
    RTC_LOG(LS_WARNING) << kLogTag << ": ORVAN_RENDERER=" << kRendererSoftware << " → using the XShm renderer";
    return RendererKind::kSoftware;
  }
  const OpenGlSupport openGl = probeOpenGl();
  const std::string rendererName = openGl.renderer.empty() ? std::string("unnamed") : openGl.renderer;
  const bool anyRasterizer = setting == kRendererOpenGlAnyRasterizer;
  if (openGl.usable && anyRasterizer) {
    RTC_LOG(LS_WARNING) << kLogTag << ": ORVAN_RENDERER=" << kRendererOpenGlAnyRasterizer
                        << " → using the OpenGL renderer (GLX, " << rendererName
                        << (openGl.indirect ? ", indirect" : "") << ")";
    return RendererKind::kOpenGl;
  }
  if (openGl.usable && (openGl.softwareRasterizer || openGl.indirect)) {
    // "metal" asks for the GPU renderer; there is no GPU behind this OpenGL.
    const std::string asked = setting == kRendererOpenGl ? "ORVAN_RENDERER=metal asks for the GPU renderer, but " : "";
    const std::string why = openGl.softwareRasterizer
                                ? "OpenGL is rasterised by the CPU (" + rendererName + ")"
                                : "the OpenGL context is indirect (" + rendererName + ", drawn by the X server)";
    RTC_LOG(LS_WARNING) << kLogTag << ": " << asked << why
                        << " → using the XShm renderer, which draws a frame for a fraction of the CPU time";
    return RendererKind::kSoftware;
  }
  if (openGl.usable) {
    RTC_LOG(LS_INFO) << kLogTag << ": using the OpenGL renderer (GLX, " << rendererName << ")";
    return RendererKind::kOpenGl;
  }
  if (anyRasterizer) {
    RTC_LOG(LS_ERROR) << kLogTag << ": ORVAN_RENDERER=" << setting << " forced but OpenGL unavailable";
    return RendererKind::kNone;
  }
  if (setting == kRendererOpenGl) {
    // The application always asks for the GPU renderer; a display without
    // OpenGL still gets a picture.
    RTC_LOG(LS_WARNING) << kLogTag << ": ORVAN_RENDERER=metal asks for the GPU renderer, but OpenGL is unavailable"
                        << " → using the XShm renderer";
    return RendererKind::kSoftware;
  }
  RTC_LOG(LS_WARNING) << kLogTag << ": OpenGL unavailable → falling back to the XShm renderer";
  return RendererKind::kSoftware;
}

void ForgetRendererChoicesForTesting() {
  DecidedKinds& decided = Decided();
  const std::lock_guard<std::mutex> lock(decided.mutex);
  decided.kinds.clear();
}

std::unique_ptr<IVideoRenderer> MakeRenderer(RendererKind kind, const RendererMakers& makers) {
  switch (kind) {
    case RendererKind::kOpenGl:
      return makers.openGl();
    case RendererKind::kSoftware:
      return makers.software();
    case RendererKind::kNone:
      break;
  }
  return nullptr;
}

}  // namespace internal

std::unique_ptr<IVideoRenderer> createPreferredVideoRenderer() {
  const char* display = std::getenv("DISPLAY");
  return internal::MakeRenderer(DecidedKind(display != nullptr ? display : ""), PlatformMakers());
}

std::unique_ptr<IVideoRenderer> createPreferredVideoRendererFor(void* display) {
  return internal::MakeRenderer(DecidedKind(internal::DisplayNameOf(display)), PlatformMakers());
}

}  // namespace orvan
