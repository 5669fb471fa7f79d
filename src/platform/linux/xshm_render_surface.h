// The drawing target of the software video renderer: a child window over an
// application's X11 window and a shared-memory image of the child's size that
// the renderer fills with 32-bit pixels and puts on screen. Deliberately free
// of X11 types: Xlib's macros clash with libwebrtc's headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvan::internal {

// Used by one thread only, from creation to destruction.
class XShmRenderSurface {
 public:
  enum class Failure {
    kNone,
    kNotAView,  // no server for the display, or no such parent window
    kVisual,    // the parent's visual is not 24-bit TrueColor in 32-bit pixels
  };

  // Opens a connection of its own to the server of `display` (an Xlib
  // Display*) and creates a mapped child window covering `parent` that takes
  // no input. Null with `failure` and `error` set when something is missing.
  // Without MIT-SHM (a remote server) the image travels in the request.
  static std::unique_ptr<XShmRenderSurface> Create(void* display, unsigned long parent, Failure* failure,
                                                   std::string* error);
  ~XShmRenderSurface();
  XShmRenderSurface(const XShmRenderSurface&) = delete;
  XShmRenderSurface& operator=(const XShmRenderSurface&) = delete;

  // Follows the parent's size (the image is remade at the new size); false
  // when the window is gone.
  bool prepare();
  int width() const { return width_; }
  int height() const { return height_; }
  // The image: rows of width() pixels, bytes B, G, R, X (libyuv's ARGB).
  uint8_t* pixels();
  int stride() const;
  // Puts the image on screen and waits until the server has taken it; false
  // with `error` set when the server refused it.
  bool present(std::string* error) { return presentRows(0, height_, error); }
  // The same for rows [top, top + rows) only: the rest of the window keeps
  // what an earlier present put there.
  bool presentRows(int top, int rows, std::string* error);
  // Whether the window may show something other than the image's last
  // presents (it was exposed, or the image was remade) since the last call;
  // read by prepare() and cleared by this call.
  bool takeStale();
  bool sharedMemory() const;

  unsigned long window() const;

 private:
  struct Native;
  explicit XShmRenderSurface(std::unique_ptr<Native> native);

  std::unique_ptr<Native> native_;
  int width_ = 0;
  int height_ = 0;
  bool stale_ = true;
};

}  // namespace orvan::internal
