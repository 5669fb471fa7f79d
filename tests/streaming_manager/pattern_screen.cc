#include "streaming_manager/pattern_screen.h"

#include "support/xvfb_display.h"

namespace orvan::test {
namespace {

constexpr unsigned long kBackground = 0x3c3c3c;
constexpr unsigned long kBar = 0xc8c8c8;
constexpr unsigned long kWhite = 0xffffff;
constexpr unsigned long kBlack = 0x000000;
constexpr int kBarHalfWidth = 40;

}  // namespace

struct PatternScreen::X {
  X(int w, int h) : width(w), height(h), server(w, h) {}
  const int width, height;
  XvfbDisplay server;
  Window window = 0;
  Pixmap canvas = 0;  // the next frame is drawn here, then shown in one copy
  GC gc = nullptr;
  bool whole = true;  // the next frame paints the background everywhere
  int barX = -1;

  void fill(unsigned long colour, int x, int y, int w, int h) {
    XSetForeground(server.display(), gc, colour);
    XFillRectangle(server.display(), canvas, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }
};

PatternScreen::PatternScreen(int width, int height) : x_(std::make_unique<X>(width, height)) {
  if (!x_->server.ok()) return;
  // Override-redirect at the origin: the window covers the whole screen,
  // nothing else shows.
  x_->window = x_->server.createWindowAt(0, 0, width, height, {0x3c, 0x3c, 0x3c}, true);
  Display* display = x_->server.display();
  x_->canvas = XCreatePixmap(display, x_->window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                             static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))));
  x_->gc = XCreateGC(display, x_->window, 0, nullptr);
}

PatternScreen::~PatternScreen() {
  if (x_->gc != nullptr) XFreeGC(x_->server.display(), x_->gc);
  if (x_->canvas != 0) XFreePixmap(x_->server.display(), x_->canvas);
}

std::string PatternScreen::error() const { return x_->server.ok() ? "" : x_->server.error(); }

std::string PatternScreen::displayName() const { return x_->server.name(); }

void PatternScreen::paint(const PatternFrame& frame) {
  X& x = *x_;
  if (!x.server.ok()) return;
  if (frame.flash) {
    x.fill(kWhite, 0, 0, x.width, x.height);
    x.whole = true;
  } else {
    // Only what changed is drawn again, as an application would: the bar
    // moves over a still background.
    if (x.whole) {
      x.fill(kBackground, 0, 0, x.width, x.height);
      x.whole = false;
    } else if (x.barX >= 0) {
      x.fill(kBackground, x.barX - kBarHalfWidth, 0, 2 * kBarHalfWidth, x.height);
    }
    x.barX = PatternBarCentre(x.width, frame.index);
    x.fill(kBar, x.barX - kBarHalfWidth, 0, 2 * kBarHalfWidth, x.height);
  }
  for (const CodeBlock& block : TimeCodeBlocks(x.width, x.height, frame.timeCode)) {
    x.fill(block.white ? kWhite : kBlack, block.x, block.y, block.width, block.height);
  }
  // One request shows the whole frame, as a video player presents it: a
  // capture never sees half of it (a new bar beside the old time code).
  XCopyArea(x.server.display(), x.canvas, x.window, x.gc, 0, 0, static_cast<unsigned>(x.width),
            static_cast<unsigned>(x.height), 0, 0);
  XSync(x.server.display(), False);
}

}  // namespace orvan::test
