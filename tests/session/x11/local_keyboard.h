// A person at the host, on Xvfb: a key pressed on Xvfb's own keyboard device.
// Its events do not come through the XTEST devices that injected input comes
// through, as a real keyboard's do not. Include only in files without
// libwebrtc headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <string>

namespace kestov::test {

// Presses and releases the key of `keysym` on the device "Xvfb keyboard";
// false when the server has no such device.
inline bool PressOnLocalKeyboard(Display* display, KeySym keysym) {
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(display, &count);
  XID keyboard = 0;
  for (int i = 0; i < count; ++i) {
    if (devices[i].name != nullptr && std::string(devices[i].name) == "Xvfb keyboard") keyboard = devices[i].id;
  }
  if (devices != nullptr) XFreeDeviceList(devices);
  if (keyboard == 0) return false;
  XDevice* device = XOpenDevice(display, keyboard);
  if (device == nullptr) return false;
  const unsigned keycode = XKeysymToKeycode(display, keysym);
  XTestFakeDeviceKeyEvent(display, device, keycode, True, nullptr, 0, 0);
  XTestFakeDeviceKeyEvent(display, device, keycode, False, nullptr, 0, 0);
  XSync(display, False);
  XCloseDevice(display, device);
  return true;
}

}  // namespace kestov::test
