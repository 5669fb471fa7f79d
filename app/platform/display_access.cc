#include "platform/display_access.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace kestov {

void InitXlibForThreads() { XInitThreads(); }

DisplayAccess CheckDisplayAccess(const std::string& displayName) {
  DisplayAccess access;
  const char* fromEnvironment = std::getenv("DISPLAY");
  access.display = !displayName.empty() ? displayName : fromEnvironment != nullptr ? fromEnvironment : "";
  Display* display = XOpenDisplay(access.display.empty() ? nullptr : access.display.c_str());
  if (display == nullptr) return access;
  access.capture = true;
  int opcode = 0;
  int event = 0;
  int error = 0;
  access.injection = XQueryExtension(display, "XTEST", &opcode, &event, &error) != 0;
  XCloseDisplay(display);
  return access;
}

}  // namespace kestov
