#include "session/host/x11_cursor_source.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "platform/linux/x11_connection.h"

namespace kestov {

struct X11CursorSource::Native {
  Display* display = nullptr;
  Window root = 0;
  int fixesEvent = 0;
  // The serial of the shape last read; notices may be missed (no selection),
  // the serial says for sure.
  unsigned long lastSerial = 0;
  bool haveShape = false;
};

std::unique_ptr<X11CursorSource> X11CursorSource::Open(const std::string& displayName, std::string* error) {
  Display* display = orvan::internal::OpenX11Connection(displayName);
  if (display == nullptr) {
    if (error) *error = "cannot open display " + displayName;
    return nullptr;
  }
  int eventBase = 0;
  int errorBase = 0;
  int major = 2;
  int minor = 0;
  if (!XFixesQueryExtension(display, &eventBase, &errorBase) || !XFixesQueryVersion(display, &major, &minor) ||
      major < 2) {
    orvan::internal::CloseX11Connection(display);
    if (error) *error = "no XFixes 2 on display " + displayName;
    return nullptr;
  }
  auto native = std::make_unique<Native>();
  native->display = display;
  native->root = DefaultRootWindow(display);
  native->fixesEvent = eventBase;
  XFixesSelectCursorInput(display, native->root, XFixesDisplayCursorNotifyMask);
  XFlush(display);
  return std::unique_ptr<X11CursorSource>(new X11CursorSource(std::move(native)));
}

X11CursorSource::X11CursorSource(std::unique_ptr<Native> native) : native_(std::move(native)) {}

X11CursorSource::~X11CursorSource() {
  orvan::internal::CloseX11Connection(native_->display);
}

bool X11CursorSource::drainChangeNotices() {
  bool changed = false;
  while (XPending(native_->display) > 0) {
    XEvent event;
    XNextEvent(native_->display, &event);
    if (event.type == native_->fixesEvent + XFixesCursorNotify) changed = true;
  }
  return changed;
}

ICursorSource::Read X11CursorSource::readShape(bool force, CursorImage* image) {
  const bool noticed = drainChangeNotices();
  if (!force && !noticed && native_->haveShape) return Read::kUnchanged;
  XFixesCursorImage* cursor = XFixesGetCursorImage(native_->display);
  if (cursor == nullptr) return Read::kUnavailable;
  const int width = cursor->width;
  const int height = cursor->height;
  Read read = Read::kUnavailable;
  if (width >= 1 && width <= kMaxCursorSide && height >= 1 && height <= kMaxCursorSide) {
    if (!force && native_->haveShape && cursor->cursor_serial == native_->lastSerial) {
      read = Read::kUnchanged;
    } else {
      image->width = width;
      image->height = height;
      image->hotspotX = std::min<int>(cursor->xhot, width - 1);
      image->hotspotY = std::min<int>(cursor->yhot, height - 1);
      image->bgra.resize(static_cast<size_t>(width) * height * 4);
      // Xlib hands each pixel as a long holding 32-bit ARGB, premultiplied.
      for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        const unsigned long argb = cursor->pixels[i];
        image->bgra[i * 4 + 0] = static_cast<uint8_t>(argb & 0xff);
        image->bgra[i * 4 + 1] = static_cast<uint8_t>((argb >> 8) & 0xff);
        image->bgra[i * 4 + 2] = static_cast<uint8_t>((argb >> 16) & 0xff);
        image->bgra[i * 4 + 3] = static_cast<uint8_t>((argb >> 24) & 0xff);
      }
      UnpremultiplyBgra(&image->bgra);
      native_->lastSerial = cursor->cursor_serial;
      native_->haveShape = true;
      read = Read::kImage;
    }
  }
  XFree(cursor);
  return read;
}

std::optional<PointF> X11CursorSource::readPosition() {
  Window root = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int x = 0;
  int y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(native_->display, native_->root, &root, &child, &rootX, &rootY, &x, &y, &mask)) {
    return std::nullopt;  // the pointer is on another screen
  }
  return PointF{static_cast<double>(rootX), static_cast<double>(rootY)};
}

}  // namespace kestov
