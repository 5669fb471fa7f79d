// An Xvfb server of the test's own, windows on it and screenshots of them.
// Header-only so that the renderer benchmark can use it too. Include it only
// in files without libwebrtc headers: Xlib's macros clash with them.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvan::test {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// The pixels of a window at one moment.
class Screenshot {
 public:
  Screenshot(int width, int height, std::vector<Rgb> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}
  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return pixels_.empty(); }
  // A point outside the picture (or any point of an empty one) reads as no
  // colour at all, so a check against a failed capture fails instead of
  // reading past the pixels.
  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_ || pixels_.empty()) return {-1, -1, -1};
    return pixels_[static_cast<size_t>(y) * width_ + x];
  }

 private:
  int width_;
  int height_;
  std::vector<Rgb> pixels_;
};

class XvfbDisplay {
 public:
  static constexpr unsigned long kWindowBackground = 0xff00ff;  // magenta: "nothing drawn here"
  // Xvfb takes seconds to report on a busy machine (its GL driver visits
  // every CPU, then it compiles its keymap); one that fails ends the wait.
  static constexpr int kReportTimeoutMs = 60000;

  // Starts Xvfb on a free display number (it reports the number on our pipe)
  // and connects to it. ok() tells whether that worked.
  // `extraArguments` go to Xvfb as given (e.g. {"-extension", "GLX"} for a
  // server without OpenGL).
  XvfbDisplay(int screenWidth, int screenHeight, const std::vector<std::string>& extraArguments = {}) {
    const std::string screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
    std::vector<std::string> arguments = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen,
                                          "-nolisten",     "tcp",        "-noreset"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    if (!server_.spawn(arguments, logDir_.file("xvfb.log"), &error_)) {
      return;
    }
    std::string number;
    if (!server_.readLinesUntil(
            [&](const std::string& line) {
              number = line;
              return !number.empty();
            },
            kReportTimeoutMs)) {
      error_ = "Xvfb did not report its display";
      return;
    }
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) error_ = "cannot connect to Xvfb on " + name_;
  }

  ~XvfbDisplay() { stopServer(); }

  // Ends the server (our connection first, which Xlib would otherwise treat
  // as fatal); display() is null afterwards.
  void stopServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    server_.stop();
  }

  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& error() const { return error_; }
  // The display's name, ":N".
  const std::string& name() const { return name_; }
  Display* display() const { return display_; }
  // The server's process id (its CPU time is part of what drawing costs).
  pid_t serverPid() const { return server_.pid(); }

  // A mapped top-level window filled with kWindowBackground.
  Window createWindow(int width, int height) {
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, 0, kWindowBackground);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }

  // A mapped top-level window at (x, y), filled with `fill`; override-redirect
  // ones are not counted as application windows.
  Window createWindowAt(int x, int y, int width, int height, Rgb fill, bool overrideRedirect = false) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = PixelOf(fill);
    attributes.override_redirect = overrideRedirect ? True : False;
    Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }

  // Draws `pixel(x, y)` for every pixel of the width x height area at (x, y)
  // of `window`.
  void drawPixels(Window window, int x, int y, int width, int height, const std::function<Rgb(int, int)>& pixel) {
    XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                                 static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    image->data = static_cast<char*>(calloc(static_cast<size_t>(image->bytes_per_line) * height, 1));
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) XPutPixel(image, column, row, PixelOf(pixel(column, row)));
    }
    GC gc = XCreateGC(display_, window, 0, nullptr);
    XPutImage(display_, window, gc, image, 0, 0, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XDestroyImage(image);  // frees the data too
    XSync(display_, False);
  }

  void fillRect(Window window, int x, int y, int width, int height, Rgb fill) {
    GC gc = XCreateGC(display_, window, 0, nullptr);
    XSetForeground(display_, gc, PixelOf(fill));
    XFillRectangle(display_, window, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // An XRandR monitor without outputs. One of the same name is replaced in
  // one step: other clients never see it missing.
  void setMonitor(const std::string& monitorName, int x, int y, int width, int height) {
    XGrabServer(display_);
    if (hasMonitor(monitorName)) {
      XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, monitorName.c_str(), False));
    }
    XRRMonitorInfo monitor{};
    monitor.name = XInternAtom(display_, monitorName.c_str(), False);
    monitor.x = x;
    monitor.y = y;
    monitor.width = width;
    monitor.height = height;
    monitor.mwidth = width / 4;  // about 100 dpi
    monitor.mheight = height / 4;
    XRRSetMonitor(display_, DefaultRootWindow(display_), &monitor);
    XUngrabServer(display_);
    XSync(display_, False);
  }

  bool hasMonitor(const std::string& monitorName) {
    const Atom name = XInternAtom(display_, monitorName.c_str(), False);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), False, &count);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || monitors[i].name == name;
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return found;
  }

  void deleteMonitor(const std::string& monitorName) {
    if (!hasMonitor(monitorName)) return;
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, monitorName.c_str(), False));
    XSync(display_, False);
  }

  void destroyWindow(Window window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }

  void resizeWindow(Window window, int width, int height) {
    XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
  }

  // What the screen shows inside `window` (children included).
  Screenshot capture(Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return Screenshot(0, 0, {});
    // The window can be unmapped or resized between the two requests (an
    // application window closing or relaying out): the server then answers
    // BadMatch, which Xlib's default handler turns into an exit of the whole
    // test. Such a capture is simply empty, as for a window already gone.
    XSync(display_, False);
    CaptureFailed() = false;
    CapturingDisplay() = display_;
    const XErrorHandler previous = XSetErrorHandler(&XvfbDisplay::NoteCaptureError);
    PreviousHandler() = previous;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    XSync(display_, False);
    XSetErrorHandler(previous);
    CapturingDisplay() = nullptr;
    if (image != nullptr && CaptureFailed()) XDestroyImage(image);
    if (image == nullptr || CaptureFailed()) return Screenshot(0, 0, {});
    std::vector<Rgb> pixels;
    pixels.reserve(static_cast<size_t>(attributes.width) * attributes.height);
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        pixels.push_back({Channel(p, image->red_mask), Channel(p, image->green_mask), Channel(p, image->blue_mask)});
      }
    }
    XDestroyImage(image);
    return Screenshot(attributes.width, attributes.height, std::move(pixels));
  }

 private:
  // Set by the error handler while a capture is in flight (captures run on
  // one thread; Xlib's handler is process-wide).
  static bool& CaptureFailed() {
    static bool failed = false;
    return failed;
  }
  static Display*& CapturingDisplay() {
    static Display* display = nullptr;
    return display;
  }
  static XErrorHandler& PreviousHandler() {
    static XErrorHandler handler = nullptr;
    return handler;
  }
  // Only an error of the capture's own connection fails it: the code under
  // test has X connections of its own on other threads, and their errors
  // (a capturer torn down while the test captures) reach this handler too.
  // Those go on to the handler that was there before, once: that one may
  // have been told to pass errors back here.
  static int NoteCaptureError(Display* display, XErrorEvent* event) {
    if (display == CapturingDisplay()) {
      CaptureFailed() = true;
      return 0;
    }
    static thread_local bool forwarding = false;
    const XErrorHandler previous = PreviousHandler();
    if (forwarding || previous == nullptr || previous == &XvfbDisplay::NoteCaptureError) return 0;
    forwarding = true;
    const int result = previous(display, event);
    forwarding = false;
    return result;
  }

  // TrueColor 24-bit: 0xRRGGBB.
  static unsigned long PixelOf(Rgb c) {
    return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
           static_cast<unsigned long>(c.b);
  }

  static int Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    return static_cast<int>((pixel & mask) >> shift);
  }

  TempDir logDir_;
  ChildProcess server_;
  std::string error_;
  std::string name_;
  Display* display_ = nullptr;
};

}  // namespace orvan::test
