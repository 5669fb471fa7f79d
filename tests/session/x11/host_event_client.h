// A plain client window on a test display that records the pointer and key
// events it receives, as a person's application on the host would see them.
// Include only in files without libwebrtc headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <string>
#include <vector>

#include "support/wait_until.h"

namespace kestov::test {

struct SeenEvent {
  int type = 0;  // ButtonPress, ButtonRelease, MotionNotify, KeyPress, KeyRelease
  int x = 0;     // root coordinates
  int y = 0;
  unsigned button = 0;
  unsigned state = 0;      // modifier and button mask before the event
  unsigned long keysym = 0;  // what the key typed, levels applied
};

class HostEventClient {
 public:
  // Covers the area at (x, y) and takes the keyboard focus.
  HostEventClient(Display* display, int x, int y, int width, int height) : display_(display) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x808080;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~HostEventClient() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }

  Window window() const { return window_; }
  // Work to do on every poll while waiting (another event loop to run).
  void alsoWhileWaiting(std::function<void()> work) { alsoWhileWaiting_ = std::move(work); }

  // Reads what has arrived so far.
  void pump() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      SeenEvent seen;
      seen.type = event.type;
      switch (event.type) {
        case ButtonPress:
        case ButtonRelease:
          seen.x = event.xbutton.x_root;
          seen.y = event.xbutton.y_root;
          seen.button = event.xbutton.button;
          seen.state = event.xbutton.state;
          break;
        case MotionNotify:
          seen.x = event.xmotion.x_root;
          seen.y = event.xmotion.y_root;
          seen.state = event.xmotion.state;
          break;
        case KeyPress:
        case KeyRelease: {
          char text[16];
          KeySym keysym = NoSymbol;
          XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
          seen.keysym = keysym;
          seen.state = event.xkey.state;
          break;
        }
        case MappingNotify:
          XRefreshKeyboardMapping(&event.xmapping);
          continue;
        default:
          continue;
      }
      events_.push_back(seen);
    }
  }

  // Waits until an event of `type` (and button, when not 0) has arrived
  // after the first `from` events; returns its index or -1 after `timeout`.
  int waitFor(int type, unsigned button = 0, size_t from = 0,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    int found = -1;
    orvan::test::WaitUntil([&] {
      if (alsoWhileWaiting_) alsoWhileWaiting_();
      pump();
      for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i].type == type && (button == 0 || events_[i].button == button)) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

  // The characters typed (key presses), Unicode keysyms decoded.
  std::u32string typed() {
    pump();
    std::u32string text;
    for (const SeenEvent& e : events_) {
      if (e.type != KeyPress) continue;
      if (e.keysym >= 0x20 && e.keysym < 0x100) text.push_back(static_cast<char32_t>(e.keysym));
      if ((e.keysym & 0xff000000UL) == 0x01000000UL) text.push_back(static_cast<char32_t>(e.keysym & 0xffffff));
    }
    return text;
  }

  std::vector<SeenEvent>& events() { return events_; }

 private:
  Display* display_;
  Window window_ = None;
  std::vector<SeenEvent> events_;
  std::function<void()> alsoWhileWaiting_;
};

}  // namespace kestov::test
