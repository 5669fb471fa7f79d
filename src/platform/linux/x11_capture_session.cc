#include "platform/linux/x11_capture_session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "diagnostics/ts_probe.h"
#include "internal/video_frame.h"
#include "platform/bgra_to_i420.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_excluded_windows.h"
#include "platform/linux/x11_image_grabber.h"
#include "platform/linux/x11_screen_list.h"
#include "platform/linux/x11_window_list.h"

namespace orvan::internal {

namespace {

constexpr int kBytesPerPixel = 4;
// Monitors defined apart from outputs (RRSetMonitor) change without any
// event, so the list is also read this often.
constexpr auto kMonitorCheckInterval = std::chrono::seconds(1);
// More damaged rectangles than this are read as their bounding box: one
// request instead of many small ones.
constexpr int kMaxDamageRects = 16;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Areas of the captured pixels blanked for one frame and put back after.
class Blanking {
 public:
  Blanking(uint8_t* pixels, int32_t stride) : pixels_(pixels), stride_(stride) {}
  ~Blanking() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      for (int32_t row = 0; row < it->rect.height; ++row) {
        std::memcpy(pixels_ + static_cast<size_t>(it->rect.y + row) * stride_ + it->rect.x * kBytesPerPixel,
                    &it->pixels[static_cast<size_t>(row) * it->rect.width * kBytesPerPixel],
                    static_cast<size_t>(it->rect.width) * kBytesPerPixel);
      }
    }
  }
  // `rect` in area coordinates, inside the area.
  void blank(const CaptureRect& rect) {
    Saved saved{rect, std::vector<uint8_t>(static_cast<size_t>(rect.width) * rect.height * kBytesPerPixel)};
    for (int32_t row = 0; row < rect.height; ++row) {
      uint8_t* line = pixels_ + static_cast<size_t>(rect.y + row) * stride_ + rect.x * kBytesPerPixel;
      std::memcpy(&saved.pixels[static_cast<size_t>(row) * rect.width * kBytesPerPixel], line,
                  static_cast<size_t>(rect.width) * kBytesPerPixel);
      for (int32_t x = 0; x < rect.width; ++x) std::memcpy(line + x * kBytesPerPixel, "\0\0\0\xff", 4);
    }
    saved_.push_back(std::move(saved));
  }

 private:
  struct Saved {
    CaptureRect rect;
    std::vector<uint8_t> pixels;
  };
  uint8_t* pixels_;
  int32_t stride_;
  std::vector<Saved> saved_;
};

}  // namespace

std::unique_ptr<X11CaptureSession> X11CaptureSession::Start(const std::string& displayName,
                                                            const X11CaptureTarget& target,
                                                            std::shared_ptr<DesktopCaptureSinks> sinks,
                                                            int32_t* status) {
  std::unique_ptr<X11CaptureSession> session(new X11CaptureSession(target, std::move(sinks)));
  *status = session->setUp(displayName);
  if (*status != 0) return nullptr;  // the destructor tears down what was set up
  session->thread_ = std::thread(&X11CaptureSession::run, session.get());
  return session;
}

X11CaptureSession::X11CaptureSession(X11CaptureTarget target, std::shared_ptr<DesktopCaptureSinks> sinks)
    : target_(std::move(target)), sinks_(std::move(sinks)), pacer_(target_.deliveryFps) {}

X11CaptureSession::~X11CaptureSession() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof(one));
    thread_.join();
  }
  tearDown();
}

int32_t X11CaptureSession::setUp(const std::string& displayName) {
  display_ = OpenX11Connection(displayName);
  if (display_ == nullptr) return -2;
  root_ = DefaultRootWindow(display_);
  depth_ = DefaultDepth(display_, DefaultScreen(display_));
  stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd_ < 0) return -2;

  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XFixesQueryExtension(display_, &fixesEventBase_, &errorBase) ||
      !XFixesQueryVersion(display_, &major, &minor) || major < 2) {
    fixesEventBase_ = -1;
  }
  // Damage regions are read through XFixes regions: both or neither.
  if (fixesEventBase_ < 0 || !XDamageQueryExtension(display_, &damageEventBase_, &errorBase) ||
      !XDamageQueryVersion(display_, &major, &minor)) {
    damageEventBase_ = -1;
  }
  if (!XRRQueryExtension(display_, &randrEventBase_, &errorBase)) randrEventBase_ = -1;

  if (target_.window) {
    if (!attachWindow()) return -3;
  } else {
    if (!followScreen(true)) return -2;
    // Privacy capture of a process without windows: refused rather than
    // captured unfiltered.
    const int32_t excluded = target_.config.excludedProcessId;
    if (excluded > 0) {
      // With Composite what the windows cover is put back; without it they
      // go out black.
      excluded_ = X11ExcludedWindows::Create(display_, excluded);
      const bool none = excluded_ ? excluded_->windowRects().empty() : X11WindowRectsOfProcess(display_, excluded).empty();
      if (none) return -3;
    }
    if (randrEventBase_ >= 0) {
      XRRSelectInput(display_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    if (damageEventBase_ >= 0) damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
  }
  if (!grabber_) return -2;
  if (!readAll()) return target_.window ? -3 : -2;

  // The screen stays awake while it is captured: no screen saver, no
  // power saving. The server lifts this when our connection closes.
  int saverEvent = 0;
  int saverError = 0;
  if (XScreenSaverQueryExtension(display_, &saverEvent, &saverError)) XScreenSaverSuspend(display_, True);

  cursorTracking_ = fixesEventBase_ >= 0 && (target_.config.captureCursor || target_.cursorSeparate);
  if (cursorTracking_) XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
  XSync(display_, False);
  return 0;
}

void X11CaptureSession::tearDown() {
  if (display_ != nullptr) {
    grabber_.reset();
  }
  if (display_ != nullptr && !X11ConnectionLost(display_)) {
    excluded_.reset();
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    if (windowPixmap_ != None) XFreePixmap(display_, windowPixmap_);
    if (composite_) XCompositeUnredirectWindow(display_, target_.windowId, CompositeRedirectAutomatic);
    XSync(display_, False);
  }
  if (excluded_) excluded_->abandon();  // the connection is gone
  excluded_.reset();
  CloseX11Connection(display_);
  display_ = nullptr;
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
}

bool X11CaptureSession::followScreen(bool first) {
  const std::vector<ScreenInfo> screens = ListX11Screens(display_);
  const ScreenInfo* screen = nullptr;
  if (first) {
    screen = PickScreen(screens, target_.screenId);
  } else {
    for (const ScreenInfo& candidate : screens) {
      if (candidate.id == screenId_) screen = &candidate;
    }
  }
  if (screen == nullptr) return false;
  screenId_ = screen->id;
  const DesktopCaptureConfig& config = target_.config;
  CaptureRect rect = ClampRegion(screen->width, screen->height,
                                 {config.regionX, config.regionY, config.regionWidth, config.regionHeight});
  rect.x += screen->x;
  rect.y += screen->y;
  // A monitor may reach past the root window; only the root can be read.
  rect = Intersect(rect, {0, 0, DisplayWidth(display_, DefaultScreen(display_)),
                          DisplayHeight(display_, DefaultScreen(display_))});
  if (rect.empty()) return false;
  if (!(rect == rect_) || !grabber_) resize(rect);
  return true;
}

bool X11CaptureSession::attachWindow() {
  const Window window = target_.windowId;
  const uint64_t errorsBefore = ErrorsOf(display_);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  XSelectInput(display_, window, StructureNotifyMask);
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 2;
  composite_ = XCompositeQueryExtension(display_, &eventBase, &errorBase) &&
               XCompositeQueryVersion(display_, &major, &minor) && (major > 0 || minor >= 2);
  // Automatic redirection keeps the window on screen as before while the
  // server keeps all of its pixels in a pixmap, covered parts included.
  if (composite_) XCompositeRedirectWindow(display_, window, CompositeRedirectAutomatic);
  depth_ = attributes.depth;
  if (damageEventBase_ >= 0) damage_ = XDamageCreate(display_, window, XDamageReportNonEmpty);
  XSync(display_, False);
  if (ErrorsOf(display_) != errorsBefore) return false;
  return nameWindowPixmap();
}

bool X11CaptureSession::nameWindowPixmap() {
  const uint64_t errorsBefore = ErrorsOf(display_);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, target_.windowId, &attributes) == 0) return false;
  if (windowPixmap_ != None) XFreePixmap(display_, windowPixmap_);
  windowPixmap_ = None;
  if (composite_) windowPixmap_ = XCompositeNameWindowPixmap(display_, target_.windowId);
  XSync(display_, False);
  if (ErrorsOf(display_) != errorsBefore) {
    windowPixmap_ = None;
    return false;
  }
  // The named pixmap includes the border; the window's own reads do not.
  windowBorder_ = windowPixmap_ != None ? attributes.border_width : 0;
  resize({0, 0, attributes.width, attributes.height});
  return true;
}

void X11CaptureSession::resize(const CaptureRect& rect) {
  rect_ = rect;
  pixels_.assign(static_cast<size_t>(rect.width) * rect.height * kBytesPerPixel, 0);
  grabber_ = X11ImageGrabber::Create(display_, depth_, rect.width, rect.height, target_.allowShm);
  shm_ = grabber_ && grabber_->usesShm();
  std::lock_guard<std::mutex> lock(geometryMutex_);
  screenRect_ = target_.window ? CaptureRect{0, 0, rect.width, rect.height} : rect;
  frameSize_ = OutputFrameSize(rect.width, rect.height, target_.limitWidth, target_.limitHeight);
}

bool X11CaptureSession::readArea(int x, int y, int width, int height) {
  // (x, y) in the captured area; the drawable is offset by the area's origin
  // (root) or the window's border (named pixmap).
  const Drawable drawable = target_.window ? (windowPixmap_ != None ? windowPixmap_ : target_.windowId) : root_;
  const int originX = target_.window ? windowBorder_ : rect_.x;
  const int originY = target_.window ? windowBorder_ : rect_.y;
  uint8_t* dst = pixels_.data() + (static_cast<size_t>(y) * rect_.width + x) * kBytesPerPixel;
  return grabber_->read(drawable, originX + x, originY + y, width, height, dst, rect_.width * kBytesPerPixel);
}

bool X11CaptureSession::readAll() {
  if (!grabber_) return false;
  dirty_ = true;
  return readArea(0, 0, rect_.width, rect_.height);
}

void X11CaptureSession::readDamage() {
  XserverRegion region = XFixesCreateRegion(display_, nullptr, 0);
  XDamageSubtract(display_, damage_, None, region);
  int count = 0;
  XRectangle bounds{};
  XRectangle* rects = XFixesFetchRegionAndBounds(display_, region, &count, &bounds);
  // Damage on the root is in root coordinates, on a window in its own.
  const int32_t areaX = target_.window ? 0 : rect_.x;
  const int32_t areaY = target_.window ? 0 : rect_.y;
  const CaptureRect area{areaX, areaY, rect_.width, rect_.height};
  auto readDamaged = [&](const XRectangle& r) {
    const CaptureRect part = Intersect(area, {r.x, r.y, r.width, r.height});
    if (part.empty()) return;
    readArea(part.x - areaX, part.y - areaY, part.width, part.height);
    dirty_ = true;
  };
  if (count > kMaxDamageRects) {
    readDamaged(bounds);
  } else {
    for (int i = 0; i < count; ++i) readDamaged(rects[i]);
  }
  if (rects != nullptr) XFree(rects);
  XFixesDestroyRegion(display_, region);
}

void X11CaptureSession::handleEvent(XEvent& event) {
  if (damageEventBase_ >= 0 && event.type == damageEventBase_ + XDamageNotify) {
    damaged_ = true;
  } else if (randrEventBase_ >= 0 && event.type == randrEventBase_ + RRScreenChangeNotify) {
    XRRUpdateConfiguration(&event);
    screenChanged_ = true;
  } else if (randrEventBase_ >= 0 && event.type == randrEventBase_ + RRNotify) {
    screenChanged_ = true;
  } else if (fixesEventBase_ >= 0 && event.type == fixesEventBase_ + XFixesCursorNotify) {
    cursorShapeChanged_ = true;
  } else if (target_.window && event.xany.window == target_.windowId) {
    switch (event.type) {
      case ConfigureNotify:
        if (event.xconfigure.width != rect_.width || event.xconfigure.height != rect_.height) windowChanged_ = true;
        break;
      case MapNotify:
        windowUnmapped_ = false;
        windowChanged_ = true;
        break;
      case UnmapNotify:
        windowUnmapped_ = true;
        break;
      case DestroyNotify:
        fail("window closed");
        break;
      default:
        break;
    }
  }
}

void X11CaptureSession::pollCursor() {
  const Window reference = target_.window ? target_.windowId : root_;
  Window rootReturn = None;
  Window child = None;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned int mask = 0;
  const bool sameScreen =
      XQueryPointer(display_, reference, &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask) != 0;
  const int x = target_.window ? windowX : rootX - rect_.x;
  const int y = target_.window ? windowY : rootY - rect_.y;
  const bool inside = sameScreen && x >= 0 && y >= 0 && x < rect_.width && y < rect_.height;
  const bool moved = x != cursorAreaX_ || y != cursorAreaY_;
  const bool shapeChanged = cursorShapeChanged_;
  if (shapeChanged) {
    cursorShapeChanged_ = false;
    if (XFixesCursorImage* image = XFixesGetCursorImage(display_)) {
      cursor_.cursorId = static_cast<uint32_t>(image->cursor_serial);
      cursor_.width = image->width;
      cursor_.height = image->height;
      cursor_.hotspotX = image->xhot;
      cursor_.hotspotY = image->yhot;
      cursor_.image.resize(static_cast<size_t>(image->width) * image->height * kBytesPerPixel);
      // Xlib hands each 32-bit premultiplied ARGB pixel back in a long.
      for (size_t i = 0; i < static_cast<size_t>(image->width) * image->height; ++i) {
        const auto pixel = static_cast<uint32_t>(image->pixels[i]);
        cursor_.image[i * 4 + 0] = static_cast<uint8_t>(pixel);
        cursor_.image[i * 4 + 1] = static_cast<uint8_t>(pixel >> 8);
        cursor_.image[i * 4 + 2] = static_cast<uint8_t>(pixel >> 16);
        cursor_.image[i * 4 + 3] = static_cast<uint8_t>(pixel >> 24);
      }
      XFree(image);
    }
  }
  if (!moved && !shapeChanged && inside == cursorInside_) return;
  const bool wasInside = cursorInside_;
  cursorAreaX_ = x;
  cursorAreaY_ = y;
  cursorInside_ = inside;
  cursor_.x = x;
  cursor_.y = y;
  cursor_.visible = inside;
  if (target_.config.captureCursor && (inside || wasInside)) dirty_ = true;
  if (target_.cursorSeparate) {
    CursorUpdate update = cursor_;
    update.kind = shapeChanged ? 1 : 0;
    if (!shapeChanged) update.image.clear();
    sinks_->deliverCursor(update);
  }
}

// The latency probe's capture stage: when the probe is on, the time code
// painted at its position is read from the picture as it was captured.
void X11CaptureSession::probeCapture(const uint8_t* pixels, int32_t stride, int64_t captureUs) {
  diagnostics::ts_probe::OnAcquired(captureUs, diagnostics::ts_probe::NowUs());
  if (!diagnostics::ts_probe::Enabled()) return;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t code = 0;
  // The code's 42 cells must lie inside the captured row.
  constexpr int32_t kCodeCells = 42;
  if (!diagnostics::ts_probe::ProbePosition(&x, &y) || x < 0 || y < 0 || y >= rect_.height ||
      x > rect_.width - kCodeCells * diagnostics::ts_probe::ProbeCell()) {
    return;
  }
  if (diagnostics::ts_probe::Decode(pixels + static_cast<size_t>(y) * stride, x, &code)) {
    diagnostics::ts_probe::OnContent(captureUs, code);
  }
}

void X11CaptureSession::deliver() {
  const FrameSize size = frameSize();
  if (size.width == 0 && !target_.bgraFrames) return;  // nothing even to send (a 1-pixel area)
  uint8_t* pixels = pixels_.data();
  const int32_t stride = rect_.width * kBytesPerPixel;
  if (excluded_) {
    composed_.assign(pixels_.begin(), pixels_.end());
    excluded_->uncover(*grabber_, depth_, rect_, composed_.data(), stride);
    pixels = composed_.data();
  }
  // The excluded process's windows go out black, whatever covers them; put
  // back after the cursor (last in, first out).
  Blanking blanking(pixels, stride);
  if (!excluded_ && !target_.window && target_.config.excludedProcessId > 0) {
    for (const CaptureRect& window : X11WindowRectsOfProcess(display_, target_.config.excludedProcessId)) {
      const CaptureRect part = Intersect(rect_, window);
      if (!part.empty()) blanking.blank({part.x - rect_.x, part.y - rect_.y, part.width, part.height});
    }
  }
  const bool drawCursor = target_.config.captureCursor && cursorInside_;
  if (drawCursor) {
    // The overlay works in area coordinates: the cursor record holds them.
    overlay_.draw(cursor_, pixels, stride, rect_.width, rect_.height, 0, 0);
  }
  const int64_t timestampNs = std::max(MonotonicNs(), lastTimestampNs_ + 1);
  lastTimestampNs_ = timestampNs;
  probeCapture(pixels, stride, timestampNs / 1000);
  // An odd column or row is cut off rather than scaled: pixels stay exact.
  const bool crop = size.width >= rect_.width - 1 && size.height >= rect_.height - 1;
  std::shared_ptr<IVideoFrame> frame;
  if (target_.bgraFrames) {
    frame = VideoFrameFactory::createBGRAFrame(pixels, rect_.width, rect_.height, stride, timestampNs, 0, 0);
  } else if (crop) {
    frame = BgraToI420Frame(pixels, stride, size.width, size.height, timestampNs, &pictures_);
  } else {
    frame = BgraToScaledI420Frame(pixels, stride, rect_.width, rect_.height, size.width, size.height, timestampNs,
                                  &pictures_);
  }
  if (drawCursor) overlay_.restore(pixels, stride);
  if (frame) sinks_->deliverFrame(frame);
}

void X11CaptureSession::fail(const std::string& message) {
  ended_ = true;
  sinks_->deliverError(VIDEO_SOURCE_ERROR_CAPTURE_FAILED, message);
}

void X11CaptureSession::run() {
  nextMonitorCheck_ = std::chrono::steady_clock::now() + kMonitorCheckInterval;
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (!ended_) {
    while (!ended_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handleEvent(event);
    }
    if (X11ConnectionLost(display_)) fail("X connection lost");
    if (ended_) break;
    if (!target_.window && std::chrono::steady_clock::now() >= nextMonitorCheck_) screenChanged_ = true;
    if (screenChanged_) {
      screenChanged_ = false;
      nextMonitorCheck_ = std::chrono::steady_clock::now() + kMonitorCheckInterval;
      const CaptureRect before = rect_;
      if (!followScreen(false)) {
        fail("display removed");
        break;
      }
      if (!(before == rect_)) readAll();
    }
    if (windowChanged_ && !windowUnmapped_) {
      windowChanged_ = false;
      if (nameWindowPixmap()) readAll();
    }
    if (cursorTracking_) pollCursor();
    // Under the excluded windows nothing reports damage: read every tick.
    if (excluded_) dirty_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (!windowUnmapped_ && (dirty_ || damaged_ || damage_ == 0) && pacer_.mayCapture(now)) {
      if (damage_ == 0) {
        readAll();  // no damage reports: every tick reads everything
      } else if (damaged_) {
        damaged_ = false;
        readDamage();
      }
      if (dirty_) {
        dirty_ = false;
        deliver();
        pacer_.captured(now);
      }
    }
    auto wake = std::chrono::steady_clock::time_point::max();
    if (dirty_ || damaged_ || damage_ == 0) wake = pacer_.nextAllowed();
    if (cursorTracking_) wake = std::min(wake, now + pacer_.interval());
    if (!target_.window) wake = std::min(wake, nextMonitorCheck_);
    // Woken to the microsecond: a whole millisecond more would hold every
    // frame back that long.
    timespec timeout{};
    const bool timed = wake != std::chrono::steady_clock::time_point::max();
    if (timed) {
      const int64_t waitNs = std::max<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(wake - std::chrono::steady_clock::now()).count(), 0);
      timeout.tv_sec = static_cast<time_t>(waitNs / 1000000000);
      timeout.tv_nsec = static_cast<long>(waitNs % 1000000000);
    }
    XFlush(display_);
    if (XPending(display_) > 0) continue;
    if (ppoll(fds, 2, timed ? &timeout : nullptr, nullptr) > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
}

CaptureRect X11CaptureSession::capturedRect() const {
  std::lock_guard<std::mutex> lock(geometryMutex_);
  return screenRect_;
}

FrameSize X11CaptureSession::frameSize() const {
  std::lock_guard<std::mutex> lock(geometryMutex_);
  return frameSize_;
}

bool X11CaptureSession::usesShm() const { return shm_; }

}  // namespace orvan::internal
