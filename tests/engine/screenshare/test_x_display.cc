#include "engine/screenshare/test_x_display.h"

#include "support/xvfb_display.h"

namespace orvan::test {

TestXDisplay::TestXDisplay(int width, int height) : x_(std::make_unique<XvfbDisplay>(width, height)) {}

TestXDisplay::~TestXDisplay() = default;

bool TestXDisplay::ok() const { return x_->ok(); }

const std::string& TestXDisplay::error() const { return x_->error(); }

const std::string& TestXDisplay::name() const { return x_->name(); }

unsigned long TestXDisplay::createWindow(int width, int height) {
  const Window window = x_->createWindowAt(0, 0, width, height, {40, 90, 160});
  x_->fillRect(window, 0, 0, width / 2, height, {220, 200, 30});
  return window;
}

void TestXDisplay::unmapWindow(unsigned long window) {
  XUnmapWindow(x_->display(), window);
  XSync(x_->display(), False);
}

void TestXDisplay::destroyWindow(unsigned long window) { x_->destroyWindow(window); }

}  // namespace orvan::test
