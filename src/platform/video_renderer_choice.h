// Which renderer draws into an application's view: the OpenGL renderer
// where OpenGL works, else the software (XShm) renderer, unless the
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

// The rule: `setting` is ORVAN_RENDERER's value (empty when unset);
// `openGlUsable` whether OpenGL works for the display. "avsamplelayer" takes
// the software renderer without asking about OpenGL; otherwise OpenGL when
// usable; when not, null for "metal" and the software renderer for anything
// else.
std::unique_ptr<IVideoRenderer> ChooseVideoRenderer(const std::string& setting,
                                                    const std::function<bool()>& openGlUsable,
                                                    const RendererMakers& makers);

}  // namespace internal
}  // namespace orvan
