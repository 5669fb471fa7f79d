// An Xvfb display of the test's own with windows on it, for engine tests.
// Kept apart from them: Xlib's macros clash with libwebrtc's headers.
#pragma once

#include <memory>
#include <string>

namespace orvan::test {

class XvfbDisplay;

class TestXDisplay {
 public:
  TestXDisplay(int width, int height);
  ~TestXDisplay();
  TestXDisplay(const TestXDisplay&) = delete;
  TestXDisplay& operator=(const TestXDisplay&) = delete;

  bool ok() const;
  const std::string& error() const;
  // ":N", for a capturer of this display.
  const std::string& name() const;

  // A mapped top-level window at (0, 0), half of it drawn in one colour and
  // half in another.
  unsigned long createWindow(int width, int height);
  void unmapWindow(unsigned long window);
  void destroyWindow(unsigned long window);

 private:
  std::unique_ptr<XvfbDisplay> x_;
};

}  // namespace orvan::test
