// An Xvfb screen of the test's own, filled by one window that shows the
// A/V pattern's frames (flashes, moving bar, time code), for pushes whose
// video source is the screen. Xlib stays inside the .cc: its macros clash
// with libwebrtc's headers.
//
// Threads: paint from one thread at a time (the feeder's).
#pragma once

#include <memory>
#include <string>

#include "support/av_pattern.h"

namespace orvan::test {

class PatternScreen {
 public:
  PatternScreen(int width, int height);
  ~PatternScreen();
  PatternScreen(const PatternScreen&) = delete;
  PatternScreen& operator=(const PatternScreen&) = delete;

  // Empty when the server and its window are up, else what went wrong.
  std::string error() const;
  // The display's name, ":N", for DISPLAY.
  std::string displayName() const;
  // Shows the frame's marks; the server has drawn them when this returns.
  void paint(const PatternFrame& frame);

 private:
  struct X;
  std::unique_ptr<X> x_;
};

}  // namespace orvan::test
