#include "platform/linux/x11_screen_list.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <string>

namespace orvan::internal {

namespace {

constexpr int32_t kDefaultRefreshRate = 60;

bool HasMonitorRequest(Display* display) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

ScreenInfo WholeRootWindow(Display* display) {
  ScreenInfo screen;
  const int number = DefaultScreen(display);
  screen.id = static_cast<uint32_t>(RootWindow(display, number));
  screen.name = "Screen " + std::to_string(number);
  screen.width = DisplayWidth(display, number);
  screen.height = DisplayHeight(display, number);
  screen.isPrimary = true;
  return screen;
}

}  // namespace

std::vector<ScreenInfo> ListX11Screens(Display* display) {
  std::vector<ScreenInfo> screens;
  if (HasMonitorRequest(display)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; monitors != nullptr && i < count; ++i) {
      const XRRMonitorInfo& monitor = monitors[i];
      if (monitor.width < 1 || monitor.height < 1) continue;
      ScreenInfo screen;
      screen.id = static_cast<uint32_t>(monitor.name);
      char* name = XGetAtomName(display, monitor.name);
      screen.name = name != nullptr ? name : "Display " + std::to_string(screen.id);
      if (name != nullptr) XFree(name);
      screen.width = monitor.width;
      screen.height = monitor.height;
      screen.x = monitor.x;
      screen.y = monitor.y;
      screen.isPrimary = monitor.primary != 0;
      screen.refreshRate = kDefaultRefreshRate;
      screens.push_back(screen);
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  if (screens.empty()) screens.push_back(WholeRootWindow(display));
  // Primary first, the others in the server's order.
  std::stable_partition(screens.begin(), screens.end(), [](const ScreenInfo& s) { return s.isPrimary; });
  for (ScreenInfo& screen : screens) screen.idText = std::to_string(screen.id);
  return screens;
}

const ScreenInfo* PickScreen(const std::vector<ScreenInfo>& screens, int64_t screenId) {
  if (screens.empty()) return nullptr;
  for (const ScreenInfo& screen : screens) {
    if (screen.id == screenId) return &screen;
  }
  if (screenId >= 0 && screenId < static_cast<int64_t>(screens.size())) return &screens[screenId];
  return &screens.front();
}

}  // namespace orvan::internal
