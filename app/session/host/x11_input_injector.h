// Input injection into an X server: XTest for the pointer, buttons and keys
// (XWarpPointer moves the pointer where the server lacks XTEST), XKB to find
// the key and level that carry a keysym in the current layout, and spare
// key codes given a keysym for characters no key carries (text in any
// script). The spare key codes keep their keysym until they are needed for
// another one or the injector goes, so that clients still read the event
// with the mapping it was sent with.
// Free of Xlib's headers.
// Threads: one thread at a time. The injector opens a Display connection of
// its own that no other code uses, so it needs no Xlib locking; the host hands
// it to an InjectionQueue, which lends it to one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/input/input_injector.h"

struct _XDisplay;
struct _XkbDesc;

namespace kestov {

class X11InputInjector : public IInputInjector {
 public:
  // Null when the display cannot be opened or offers no XKB; `error` says why.
  static std::unique_ptr<X11InputInjector> Open(const std::string& displayName, std::string* error);
  ~X11InputInjector() override;
  X11InputInjector(const X11InputInjector&) = delete;
  X11InputInjector& operator=(const X11InputInjector&) = delete;

  RectF screenBounds() override;
  std::optional<PointF> pointerPosition() override;
  bool moveTo(PointF p) override;
  bool button(int button, bool pressed) override;
  bool key(uint32_t keysym, bool pressed) override;
  bool typeText(const std::string& utf8) override;
  bool capsLockOn() override;
  bool setCapsLock(bool on) override;
  // While the server reads what was written: a server that stopped reading
  // (stopped, hung) leaves requests unread, and a write would soon block.
  bool pointerCommandsReturnAtOnce() override;

  bool hasXTest() const { return xtest_; }

 private:
  struct KeyPlace {
    uint8_t keycode = 0;
    bool shifted = false;  // the keysym is on the Shift level
  };
  explicit X11InputInjector(_XDisplay* display);
  void readServerEvents();
  // The key and level that carry `keysym` in the active layout; with
  // `anyGroup`, failing that, in another layout of the keymap.
  std::optional<KeyPlace> findKey(uint32_t keysym, bool anyGroup);
  std::optional<KeyPlace> placeOnSpare(uint32_t keysym);
  bool shiftHeld();
  bool fakeKey(uint8_t keycode, bool pressed);
  uint8_t shiftKeycode();

  _XDisplay* display_;
  bool xtest_ = false;
  _XkbDesc* keymap_ = nullptr;  // refreshed after the server says the mapping changed
  std::vector<uint8_t> spares_;  // key codes without symbols, found once
  std::map<uint8_t, uint32_t> spareKeysyms_;
  std::deque<uint8_t> spareOrder_;  // least recently given first
  std::map<uint32_t, uint8_t> pressed_;  // keysym -> key code it went down on
};

}  // namespace kestov
