// What the host's input handler needs from the window system to play input
// back: pointer, buttons, wheel clicks, keys by keysym, text and Caps Lock.
// Threads: one thread at a time (the host plays input through InjectionQueue,
// which hands the injector to one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/input/remote_point_mapping.h"

namespace kestov {

class IInputInjector {
 public:
  virtual ~IInputInjector() = default;

  // The area of the screen injection reaches (root coordinates).
  virtual RectF screenBounds() = 0;
  virtual std::optional<PointF> pointerPosition() = 0;
  // Moves the pointer to `p` (root coordinates, rounded to pixels).
  virtual bool moveTo(PointF p) = 0;
  // Presses or releases X pointer button `button` (1 left, 2 middle,
  // 3 right, 4-7 wheel, 8 back, 9 forward) where the pointer is.
  virtual bool button(int button, bool pressed) = 0;
  // Presses or releases the key that carries `keysym` in the current
  // layout (with the level's Shift when the keysym needs it), else the key
  // that carries it in another layout of the keyboard (the current layout
  // then says what it types); false when no key could be given it.
  virtual bool key(uint32_t keysym, bool pressed) = 0;
  // Types UTF-8 text, one character after the other, whatever the layout.
  virtual bool typeText(const std::string& utf8) = 0;
  virtual bool capsLockOn() = 0;
  virtual bool setCapsLock(bool on) = 0;
  // Turns Caps Lock the other way.
  virtual bool toggleCapsLock() { return setCapsLock(!capsLockOn()); }
  // Whether a pointer command played now returns without waiting for the
  // window system (its requests would not block): InjectionQueue then plays
  // it on the caller's thread.
  virtual bool pointerCommandsReturnAtOnce() { return false; }
};

}  // namespace kestov
