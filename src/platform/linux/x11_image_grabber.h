// Reads rectangles of an X drawable as BGRA pixels: through a shared-memory
// segment (MIT-SHM) when the server offers it, else through plain
// GetImage requests.
// X11-only header: include it only in files without libwebrtc headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>

namespace orvan::internal {

// Used by one thread at a time, with the connection it was made for.
class X11ImageGrabber {
 public:
  // Reads rectangles up to `maxWidth` x `maxHeight` of drawables of `depth`
  // with the default visual. Null when the visual is not 32-bit TrueColor
  // with 8-bit channels (the only layout read here). `allowShm` false skips
  // MIT-SHM even where it works.
  static std::unique_ptr<X11ImageGrabber> Create(Display* display, int depth, int maxWidth, int maxHeight,
                                                 bool allowShm);
  ~X11ImageGrabber();
  X11ImageGrabber(const X11ImageGrabber&) = delete;
  X11ImageGrabber& operator=(const X11ImageGrabber&) = delete;

  bool usesShm() const { return shmImage_ != nullptr; }

  // Copies the `width` x `height` pixels at (x, y) of `drawable` to `dst`
  // (rows `dstStride` bytes apart), as B, G, R, A bytes with A = 255. False
  // when the rectangle is larger than the grabber's, leaves the drawable, or
  // the drawable is gone; `dst` may then be partly written.
  bool read(Drawable drawable, int x, int y, int width, int height, uint8_t* dst, int dstStride);

 private:
  X11ImageGrabber(Display* display, int depth, int maxWidth, int maxHeight);
  bool attachShm();
  bool readShm(Drawable drawable, int x, int y, int width, int height, uint8_t* dst, int dstStride);
  bool readPlain(Drawable drawable, int x, int y, int width, int height, uint8_t* dst, int dstStride);

  Display* display_;
  Visual* visual_;
  int depth_;
  int maxWidth_;
  int maxHeight_;
  XShmSegmentInfo shm_{};
  XImage* shmImage_ = nullptr;  // the whole segment; rectangles get headers of their own
};

}  // namespace orvan::internal
