// An Xvfb server of the test's own, windows on it and screenshots of them.
// Header-only so that the renderer benchmark can use it too. Include it only
// in files without libwebrtc headers: Xlib's macros clash with them.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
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
  Rgb at(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }

 private:
  int width_;
  int height_;
  std::vector<Rgb> pixels_;
};

class XvfbDisplay {
 public:
  static constexpr unsigned long kWindowBackground = 0xff00ff;  // magenta: "nothing drawn here"

  // Starts Xvfb on a free display number (it reports the number on our pipe)
  // and connects to it. ok() tells whether that worked.
  XvfbDisplay(int screenWidth, int screenHeight) {
    const std::string screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
    if (!server_.spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                       logDir_.file("xvfb.log"), &error_)) {
      return;
    }
    std::string number;
    if (!server_.readLinesUntil(
            [&](const std::string& line) {
              number = line;
              return !number.empty();
            },
            20000)) {
      error_ = "Xvfb did not report its display";
      return;
    }
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) error_ = "cannot connect to Xvfb on " + name_;
  }

  ~XvfbDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
    server_.stop();
  }

  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& error() const { return error_; }
  // The display name, ":N".
  const std::string& name() const { return name_; }
  Display* display() const { return display_; }

  // A mapped top-level window filled with kWindowBackground.
  Window createWindow(int width, int height) {
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, 0, kWindowBackground);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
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
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return Screenshot(0, 0, {});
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
