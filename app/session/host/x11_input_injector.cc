#include "session/host/x11_input_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/x11_connection.h"

namespace kestov {

namespace {

constexpr int kShiftLevel = 1;
// Bytes written to the server and not yet read by it, beyond which pointer
// commands go to the injection thread: about a hundred pointer requests,
// far below what the socket holds before a write blocks.
constexpr int kMaxUnreadBytes = 4096;

// Code points of UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::u32string> DecodeUtf8(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3f);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::optional<uint32_t> KeysymOfCharacter(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
  return c < 0x100 ? static_cast<uint32_t>(c) : (0x01000000u | static_cast<uint32_t>(c));
}

// Whether level 1 of the key's type is reached with Shift alone.
bool ShiftGivesLevelOne(XkbDescPtr keymap, int keycode, int group) {
  const XkbKeyTypePtr type = XkbKeyKeyType(keymap, keycode, group);
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (entry.active && entry.mods.mask == ShiftMask && entry.level == kShiftLevel) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<X11InputInjector> X11InputInjector::Open(const std::string& displayName, std::string* error) {
  Display* display = orvan::internal::OpenX11Connection(displayName);
  if (display == nullptr) {
    if (error != nullptr) *error = "cannot open display " + displayName;
    return nullptr;
  }
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  if (!XkbLibraryVersion(&major, &minor) ||
      !XkbQueryExtension(display, &opcode, &eventBase, &errorBase, &major, &minor)) {
    orvan::internal::CloseX11Connection(display);
    if (error != nullptr) *error = "display " + displayName + " offers no XKB";
    return nullptr;
  }
  return std::unique_ptr<X11InputInjector>(new X11InputInjector(display));
}

X11InputInjector::X11InputInjector(Display* display) : display_(display) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  xtest_ = XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor) != 0;
  // Our own fake events must not be held back by another client's grab.
  if (xtest_) XTestGrabControl(display_, True);
}

X11InputInjector::~X11InputInjector() {
  if (orvan::internal::X11ConnectionLost(display_)) {
    // Nothing left to release on a server that went away.
    pressed_.clear();
    spareKeysyms_.clear();
  }
  for (const auto& [keysym, keycode] : pressed_) fakeKey(keycode, false);
  for (const auto& [keycode, keysym] : spareKeysyms_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_, keycode, 2, none, 1);
  }
  if (keymap_ != nullptr) XkbFreeKeyboard(keymap_, 0, True);
  orvan::internal::CloseX11Connection(display_);
}

void X11InputInjector::readServerEvents() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (keymap_ != nullptr) XkbFreeKeyboard(keymap_, 0, True);
      keymap_ = nullptr;
    }
  }
}

RectF X11InputInjector::screenBounds() {
  const int screen = DefaultScreen(display_);
  return {0, 0, static_cast<double>(DisplayWidth(display_, screen)),
          static_cast<double>(DisplayHeight(display_, screen))};
}

std::optional<PointF> X11InputInjector::pointerPosition() {
  Window root = None;
  Window child = None;
  int rootX = 0;
  int rootY = 0;
  int x = 0;
  int y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &mask)) {
    return std::nullopt;
  }
  return PointF{static_cast<double>(rootX), static_cast<double>(rootY)};
}

bool X11InputInjector::pointerCommandsReturnAtOnce() {
  if (orvan::internal::X11ConnectionLost(display_)) return false;
  // Every command flushes Xlib's buffer: what is unread sits in the socket.
  int unread = 0;
  if (ioctl(ConnectionNumber(display_), TIOCOUTQ, &unread) != 0) return false;
  return unread <= kMaxUnreadBytes;
}

bool X11InputInjector::moveTo(PointF p) {
  const int x = static_cast<int>(std::lround(p.x));
  const int y = static_cast<int>(std::lround(p.y));
  if (xtest_) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  } else {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  }
  XFlush(display_);
  return true;
}

bool X11InputInjector::button(int button, bool pressed) {
  if (!xtest_ || button < 1 || button > 255) return false;
  XTestFakeButtonEvent(display_, static_cast<unsigned>(button), pressed ? True : False, CurrentTime);
  XFlush(display_);
  return true;
}

bool X11InputInjector::fakeKey(uint8_t keycode, bool pressed) {
  if (!xtest_) return false;
  XTestFakeKeyEvent(display_, keycode, pressed ? True : False, CurrentTime);
  XFlush(display_);
  return true;
}

std::optional<X11InputInjector::KeyPlace> X11InputInjector::findKey(uint32_t keysym, bool anyGroup) {
  readServerEvents();
  if (keymap_ == nullptr) keymap_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (keymap_ == nullptr) return std::nullopt;
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  // The active layout first, then (for keys) the others: there the key that
  // carries the keysym is pressed and the active layout says what it types,
  // as on the host's own keyboard.
  for (int pass = 0; pass < (anyGroup ? XkbNumKbdGroups : 1); ++pass) {
    // The base level of every key first: a keysym on a base level is typed
    // without Shift.
    for (int level = 0; level <= kShiftLevel; ++level) {
      for (int keycode = keymap_->min_key_code; keycode <= keymap_->max_key_code; ++keycode) {
        const int groups = XkbKeyNumGroups(keymap_, keycode);
        if (groups == 0) continue;
        const int active = state.group < groups ? state.group : 0;
        const int group = pass == 0 ? active : pass - 1;
        if (pass > 0 && (group >= groups || group == active)) continue;
        if (XkbKeyGroupWidth(keymap_, keycode, group) <= level) continue;
        if (XkbKeySymEntry(keymap_, keycode, level, group) != keysym) continue;
        if (level == kShiftLevel && !ShiftGivesLevelOne(keymap_, keycode, group)) continue;
        return KeyPlace{static_cast<uint8_t>(keycode), level == kShiftLevel};
      }
    }
  }
  return std::nullopt;
}

std::optional<X11InputInjector::KeyPlace> X11InputInjector::placeOnSpare(uint32_t keysym) {
  for (const auto& [keycode, given] : spareKeysyms_) {
    if (given == keysym) {
      spareOrder_.erase(std::find(spareOrder_.begin(), spareOrder_.end(), keycode));
      spareOrder_.push_back(keycode);
      return KeyPlace{keycode, false};
    }
  }
  if (spares_.empty()) {
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(display_, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1,
                                      &perKeycode);
    if (map == nullptr) return std::nullopt;
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
      const KeySym* syms = map + static_cast<size_t>(keycode - minKeycode) * perKeycode;
      if (std::all_of(syms, syms + perKeycode, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back(static_cast<uint8_t>(keycode));
      }
    }
    XFree(map);
    if (spares_.empty()) return std::nullopt;
  }
  uint8_t keycode = 0;
  if (spareKeysyms_.size() < spares_.size()) {
    keycode = spares_[spareKeysyms_.size()];
  } else {
    keycode = spareOrder_.front();
    spareOrder_.pop_front();
    for (const auto& [heldKeysym, heldKeycode] : pressed_) {
      if (heldKeycode == keycode) return std::nullopt;  // every spare is held down
    }
  }
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(display_, keycode, 2, syms, 1);
  XSync(display_, False);
  spareKeysyms_[keycode] = keysym;
  spareOrder_.push_back(keycode);
  return KeyPlace{keycode, false};
}

bool X11InputInjector::shiftHeld() {
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  return (state.mods & ShiftMask) != 0;
}

uint8_t X11InputInjector::shiftKeycode() { return static_cast<uint8_t>(XKeysymToKeycode(display_, XK_Shift_L)); }

bool X11InputInjector::key(uint32_t keysym, bool pressed) {
  if (!xtest_) return false;
  if (!pressed) {
    const auto it = pressed_.find(keysym);
    if (it == pressed_.end()) return false;
    const uint8_t keycode = it->second;
    pressed_.erase(it);
    return fakeKey(keycode, false);
  }
  std::optional<KeyPlace> place = findKey(keysym, true);
  if (!place) place = placeOnSpare(keysym);
  if (!place) return false;
  const bool addShift = place->shifted && !shiftHeld();
  const uint8_t shift = addShift ? shiftKeycode() : 0;
  if (shift != 0) fakeKey(shift, true);
  fakeKey(place->keycode, true);
  if (shift != 0) fakeKey(shift, false);
  pressed_[keysym] = place->keycode;
  return true;
}

bool X11InputInjector::typeText(const std::string& utf8) {
  if (!xtest_) return false;
  const std::optional<std::u32string> text = DecodeUtf8(utf8);
  if (!text) return false;
  bool all = true;
  for (char32_t c : *text) {
    const std::optional<uint32_t> keysym = KeysymOfCharacter(c);
    if (!keysym || pressed_.count(*keysym) != 0) {
      all = false;
      continue;
    }
    std::optional<KeyPlace> place = findKey(*keysym, false);
    // A base-level key while Shift is down would type the other level.
    if (!place || (!place->shifted && shiftHeld())) place = placeOnSpare(*keysym);
    if (!place) {
      all = false;
      continue;
    }
    const uint8_t shift = place->shifted && !shiftHeld() ? shiftKeycode() : 0;
    if (shift != 0) fakeKey(shift, true);
    fakeKey(place->keycode, true);
    fakeKey(place->keycode, false);
    if (shift != 0) fakeKey(shift, false);
  }
  XSync(display_, False);
  return all;
}

bool X11InputInjector::capsLockOn() {
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
  return (state.locked_mods & LockMask) != 0;
}

bool X11InputInjector::setCapsLock(bool on) {
  const bool ok = XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? LockMask : 0) != 0;
  XSync(display_, False);
  return ok;
}

}  // namespace kestov
