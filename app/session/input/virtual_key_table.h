// The one table between the wire's key codes (Windows virtual-key numbering)
// and X keysyms. The host presses the key that carries the keysym in its
// current layout; the controller finds the code of a key from the keysym its
// unshifted level carries. Pure numbers: no X headers. Free-threaded.
#pragma once

#include <cstdint>
#include <optional>

namespace kestov {

// The keysym a wire key code stands for (letters as their lower-case
// keysym); nothing for codes the table does not list.
std::optional<uint32_t> KeysymForVirtualKey(uint16_t virtualKey);

// The wire key code of a key whose unshifted keysym is `keysym` (the inverse
// of the table, plus the keypad Enter, right Alt and AltGr); nothing when
// the keysym has none.
std::optional<uint16_t> VirtualKeyForKeysym(uint32_t keysym);

// Wire codes of the modifier keys.
bool IsModifierVirtualKey(uint16_t virtualKey);
inline constexpr uint16_t kVirtualKeyCapsLock = 20;
inline constexpr uint16_t kVirtualKeyProcessKey = 229;  // the controller's input method ate the key

// Wire modifier bits of a key event.
inline constexpr uint8_t kWireShift = 1 << 0;
inline constexpr uint8_t kWireCtrl = 1 << 1;
inline constexpr uint8_t kWireAlt = 1 << 2;
inline constexpr uint8_t kWireSuper = 1 << 3;

// The wire modifier bit a modifier key holds (0 for other keys).
uint8_t WireBitOfVirtualKey(uint16_t virtualKey);

// The keysym that types `codePoint` (Latin-1 keysyms are the code point,
// others the Unicode keysym range); nothing for control characters.
std::optional<uint32_t> KeysymForCodePoint(char32_t codePoint);

}  // namespace kestov
