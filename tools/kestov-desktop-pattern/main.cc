// kestov-desktop-pattern: something to look at on a host's display, and a
// witness of the input that reaches it. Covers the screen with a window of
// smooth colour fields and, unless --still, a bar that sweeps across it.
// With --print-input every pointer and key event the window receives is
// written to stdout as a JSON line with the receiving time (CLOCK_MONOTONIC,
// microseconds):
//   {"event":"ready","width":W,"height":H}
//   {"event":"press"|"release","button":B,"x":X,"y":Y,"t_us":T}
//   {"event":"motion","x":X,"y":Y,"t_us":T}
//   {"event":"key","down":true|false,"keysym":K,"text":"é","t_us":T}
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kFrameMs = 33;
constexpr int kBarWidth = 48;

struct Options {
  std::string display;
  bool still = false;
  bool printInput = false;
};

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: kestov-desktop-pattern [--display NAME] [--still] [--print-input]\n"
               "  Covers the X screen with a colour pattern (a sweeping bar unless --still).\n"
               "  --print-input  write each pointer and key event as a JSON line to stdout\n"
               "Ends on SIGTERM or when the display goes away.\n");
}

int64_t MonotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Smooth fields: a horizontal and a vertical gradient in two channels and
// four soft colour blocks, so that scaling and compression change it little.
uint32_t PatternPixel(int x, int y, int width, int height) {
  const int r = x * 255 / std::max(1, width - 1);
  const int g = y * 255 / std::max(1, height - 1);
  const int block = (x * 2 / std::max(1, width)) + 2 * (y * 2 / std::max(1, height));
  static const int kBlue[4] = {40, 110, 180, 240};
  return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | static_cast<uint32_t>(kBlue[block]);
}

class PatternWindow {
 public:
  PatternWindow(Display* display, const Options& options) : display_(display), options_(options) {
    // Xlib reads the keyboard mapping at the first key it looks up and only
    // from then on follows changes: a change made in between (a host that
    // puts a character on a spare key code right after the first key) would
    // never be seen. Read it now, before any key can arrive.
    XKeysymToKeycode(display_, XK_space);
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display_, screen);
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            KeyReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width_, height_, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XStoreName(display_, window_, "kestov-desktop-pattern");
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    buildImage();
    XMapRaised(display_, window_);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XFlush(display_);
  }

  ~PatternWindow() {
    if (image_) XDestroyImage(image_);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
  }

  int run() {
    bool readySent = false;
    int frame = 0;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && !readySent) {
          readySent = true;
          // Focus once mapped, so that keys reach this window.
          XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
          draw(frame);
          XSync(display_, False);
          std::printf("{\"event\":\"ready\",\"width\":%d,\"height\":%d}\n", width_, height_);
          std::fflush(stdout);
        }
        handle(event, frame);
      }
      const int ready = poll(&fd, 1, options_.still ? -1 : kFrameMs);
      if (ready < 0 && errno != EINTR) return 1;
      if (fd.revents & (POLLHUP | POLLERR)) return 0;
      if (!options_.still && ready == 0 && readySent) draw(++frame);
    }
  }

 private:
  void buildImage() {
    const int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    const int depth = DefaultDepth(display_, screen);
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(width_) * height_ * 4));
    image_ = XCreateImage(display_, visual, depth, ZPixmap, 0, data, width_, height_, 32, 0);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) XPutPixel(image_, x, y, PatternPixel(x, y, width_, height_));
    }
  }

  void draw(int frame) {
    XPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, width_, height_);
    if (!options_.still) {
      const int span = std::max(1, width_ - kBarWidth);
      const int x = (frame * 12) % span;
      XSetForeground(display_, gc_, 0xf0f0f0);
      XFillRectangle(display_, window_, gc_, x, 0, kBarWidth, height_);
    }
    XFlush(display_);
  }

  void handle(XEvent& event, int frame) {
    if (event.type == Expose && event.xexpose.count == 0) draw(frame);
    if (!options_.printInput) return;
    const int64_t now = MonotonicMicros();
    switch (event.type) {
      case ButtonPress:
      case ButtonRelease:
        std::printf("{\"event\":\"%s\",\"button\":%u,\"x\":%d,\"y\":%d,\"t_us\":%lld}\n",
                    event.type == ButtonPress ? "press" : "release", event.xbutton.button, event.xbutton.x_root,
                    event.xbutton.y_root, static_cast<long long>(now));
        break;
      case MotionNotify:
        std::printf("{\"event\":\"motion\",\"x\":%d,\"y\":%d,\"t_us\":%lld}\n", event.xmotion.x_root,
                    event.xmotion.y_root, static_cast<long long>(now));
        break;
      case KeyPress:
      case KeyRelease: {
        char latin[32];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, latin, sizeof latin, &keysym, nullptr);
        char utf8[16] = {};
        xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(keysym), utf8, sizeof utf8);
        std::printf("{\"event\":\"key\",\"down\":%s,\"keysym\":%lu,\"text\":\"%s\",\"t_us\":%lld}\n",
                    event.type == KeyPress ? "true" : "false", static_cast<unsigned long>(keysym),
                    JsonEscaped(utf8).c_str(), static_cast<long long>(now));
        break;
      }
      default:
        return;
    }
    std::fflush(stdout);
  }

  Display* display_;
  const Options options_;
  int width_ = 0;
  int height_ = 0;
  Window window_ = 0;
  GC gc_{};
  XImage* image_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--still") {
      options.still = true;
    } else if (arg == "--print-input") {
      options.printInput = true;
    } else if (arg == "--display" && i + 1 < argc) {
      options.display = argv[++i];
    } else {
      std::fprintf(stderr, "kestov-desktop-pattern: unknown argument %s\n", arg.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  Display* display = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
  if (!display) {
    std::fprintf(stderr, "kestov-desktop-pattern: cannot open display %s\n",
                 options.display.empty() ? "(DISPLAY)" : options.display.c_str());
    return 1;
  }
  int status;
  {
    PatternWindow window(display, options);
    status = window.run();
  }
  XCloseDisplay(display);
  return status;
}
