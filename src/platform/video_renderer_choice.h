// Which renderer draws into an application's view: the OpenGL renderer
// where OpenGL works on a GPU, else the software (XShm) renderer, unless the
// environment variable ORVAN_RENDERER says otherwise.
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
inline constexpr char kRendererOpenGl[] = "metal";

struct RendererMakers {
  std::function<std::unique_ptr<IVideoRenderer>()> openGl;
  std::function<std::unique_ptr<IVideoRenderer>()> software;
};

// What OpenGL offers for a display.
struct OpenGlSupport {
  bool usable = false;
  // Rasterised by the CPU (Mesa's llvmpipe, softpipe, swrast): there the
  // software renderer draws a frame in a fraction of OpenGL's time.
  bool softwareRasterizer = false;
  std::string renderer;  // the renderer's name when known
};

// The rule: `setting` is ORVAN_RENDERER's value (empty when unset);
// `probeOpenGl` says what OpenGL offers for the display. "avsamplelayer"
// takes the software renderer without probing; "metal" takes OpenGL whenever
// usable and null otherwise; anything else takes OpenGL when usable on a GPU
// and the software renderer otherwise.
std::unique_ptr<IVideoRenderer> ChooseVideoRenderer(const std::string& setting,
                                                    const std::function<OpenGlSupport()>& probeOpenGl,
                                                    const RendererMakers& makers);

}  // namespace internal
}  // namespace orvan
