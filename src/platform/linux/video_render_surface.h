// The drawing target of the OpenGL video renderer: a child window over an
// application's X11 window, with a GLX/OpenGL context and the shaders that
// turn YUV (two or three planes) or RGB planes into the picture. Deliberately
// free of X11 and GL types: Xlib's macros clash with libwebrtc's headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/video_render_math.h"

namespace orvan::internal {

// How one plane's samples are laid out in memory.
enum class PlaneFormat {
  kR8,     // one 8-bit channel (luma)
  kRG8,    // two 8-bit channels (interleaved chroma)
  kR16,    // one 16-bit little-endian channel
  kRG16,   // two 16-bit little-endian channels
  kRGBA8,  // packed bytes R, G, B, A
  kBGRA8,  // packed bytes B, G, R, A
};

struct PlaneView {
  const uint8_t* data = nullptr;
  int32_t stride = 0;  // bytes per row
  int32_t width = 0;   // samples per row
  int32_t height = 0;
  PlaneFormat format = PlaneFormat::kR8;
};

// Whether this process can draw with OpenGL on X11 (a GLX client library
// that makes versioned contexts). Decided once, on first use, and never
// retried; whether a given display offers GLX shows at Create.
bool OpenGlOnX11Available();
// What GLX offers on the server of a display, found by making a context of
// the kind the OpenGL renderer makes.
struct GlxRenderer {
  bool offered = false;             // the server has GLX
  bool context = false;             // an OpenGL 3.3 core context could be made
  bool direct = false;              // that context draws in this process, not through the X server
  bool softwareRasterizer = false;  // the renderer runs on the CPU (Mesa says so, or by name)
  std::string name;                 // GL_RENDERER, or Mesa's device name without a context
};
// For `display` (an Xlib Display*).
GlxRenderer GlxRendererOfDisplay(void* display);
// For the display of that name ($DISPLAY for null); nothing offered when it
// cannot be opened.
GlxRenderer GlxRendererOfDisplayNamed(const char* name);
// The name `display` (an Xlib Display*) was opened with.
std::string DisplayNameOf(void* display);

// Used by one thread only, from creation to destruction: the GL context is
// current on that thread.
class VideoRenderSurface {
 public:
  enum class Failure {
    kNone,
    kNotAView,  // no server for the display, or no such parent window
    kContext,   // no GLX on the display, no configuration or no OpenGL 3.3 context
    kShader,    // a shader did not compile or a program did not link
  };

  // Opens a connection of its own to the server of `display` (an Xlib
  // Display*), creates a mapped child window covering `parent` that takes no
  // input, and a GL context drawing into it (no vertical sync). Null with
  // `failure` and `error` set when something is missing.
  static std::unique_ptr<VideoRenderSurface> Create(void* display, unsigned long parent, Failure* failure,
                                                    std::string* error);
  ~VideoRenderSurface();
  VideoRenderSurface(const VideoRenderSurface&) = delete;
  VideoRenderSurface& operator=(const VideoRenderSurface&) = delete;

  // Follows the parent's size and makes the context current; false when the
  // window is gone (the parent was destroyed or the connection failed).
  bool prepare();
  int width() const { return width_; }
  int height() const { return height_; }

  // Clears to black and draws the quad; false with `error` set when a plane
  // cannot be uploaded or GL reports an error. Nothing is shown before present().
  bool drawYuv(const PlaneView& luma, const PlaneView& chroma, const YuvToRgb& conversion,
               const QuadVertices& quad, std::string* error);
  // The same with Cb and Cr in planes of their own.
  bool drawPlanarYuv(const PlaneView& luma, const PlaneView& cb, const PlaneView& cr, const YuvToRgb& conversion,
                     const QuadVertices& quad, std::string* error);
  bool drawRgb(const PlaneView& pixels, const QuadVertices& quad, std::string* error);
  void drawBlack();
  // Swaps and waits until the server has taken the picture; false with
  // `error` set when the server refused it.
  bool present(std::string* error);

  // The child window's id.
  unsigned long window() const;

 private:
  struct Native;
  explicit VideoRenderSurface(std::unique_ptr<Native> native);
  bool upload(int unit, const PlaneView& plane, std::string* error);
  bool drawQuad(const QuadVertices& quad, std::string* error);

  std::unique_ptr<Native> native_;
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> repack_;  // rows whose stride GL cannot take directly
};

}  // namespace orvan::internal
