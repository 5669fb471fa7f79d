// Which renderer draws into an application's view: the OpenGL renderer
// where OpenGL runs on a GPU, else the software (XShm) renderer, unless the
// environment variable ORVAN_RENDERER says otherwise. Decided once per
// display and setting in a process, and logged then.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orvan/video_renderer.h"

namespace orvan {

// The renderer for views on the display named by $DISPLAY (not bound to a
// view), or null when ORVAN_RENDERER forces OpenGL and OpenGL is missing.
std::unique_ptr<IVideoRenderer> createPreferredVideoRenderer();
// The same for views on the server of `display` (an Xlib Display*).
std::unique_ptr<IVideoRenderer> createPreferredVideoRendererFor(void* display);

namespace internal {

// ORVAN_RENDERER's values, compared exactly.
inline constexpr char kRendererEnvironmentVariable[] = "ORVAN_RENDERER";
inline constexpr char kRendererSoftware[] = "avsamplelayer";
// The GPU renderer: OpenGL where a GPU draws it.
inline constexpr char kRendererOpenGl[] = "metal";
// OpenGL whatever draws it, a CPU rasteriser too: for measuring and testing
// the OpenGL renderer on machines without a GPU.
inline constexpr char kRendererOpenGlAnyRasterizer[] = "opengl";

struct RendererMakers {
  std::function<std::unique_ptr<IVideoRenderer>()> openGl;
  std::function<std::unique_ptr<IVideoRenderer>()> software;
};

// What OpenGL offers for a display.
struct OpenGlSupport {
  bool usable = false;  // an OpenGL context of the renderer's kind can be made
  // Rasterised by the CPU (Mesa's llvmpipe, softpipe, swrast): there the
  // software renderer draws a frame for a tenth of OpenGL's CPU time.
  bool softwareRasterizer = false;
  // Every call goes through the X server, which draws (often in software).
  bool indirect = false;
  std::string renderer;  // GL_RENDERER when known
};

enum class RendererKind { kNone, kOpenGl, kSoftware };

// The rule, logged: `setting` is ORVAN_RENDERER's value (empty when unset);
// `probeOpenGl` says what OpenGL offers for the display. "avsamplelayer"
// takes the software renderer without probing. OpenGL is taken where it is
// usable, direct and drawn by a GPU; else, where usable, the software
// renderer, except that "opengl" takes OpenGL whatever draws it. Without
// usable OpenGL, "opengl" takes none, anything else (the application's
// "metal" included) the software renderer.
RendererKind ChooseRendererKind(const std::string& setting, const std::function<OpenGlSupport()>& probeOpenGl);
// For tests whose X servers come and go: forgets the choices made so far, so
// that a new server under an old display name is probed (and logged) again.
void ForgetRendererChoicesForTesting();
// The renderer of that kind; null for kNone.
std::unique_ptr<IVideoRenderer> MakeRenderer(RendererKind kind, const RendererMakers& makers);

}  // namespace internal
}  // namespace orvan
