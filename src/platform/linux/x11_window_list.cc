#include "platform/linux/x11_window_list.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <string>

#include "platform/linux/x11_error_trap.h"

namespace orvan::internal {

namespace {

// The items of a 32-bit-format property of type `type`, or nothing.
std::vector<unsigned long> CardinalProperty(Display* display, Window window, Atom property, Atom type) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, property, 0, 1L << 16, False, type, &actualType, &actualFormat, &count,
                         &remaining, &data) == Success &&
      actualType == type && actualFormat == 32 && data != nullptr) {
    // Xlib hands 32-bit items back as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

std::string Title(Display* display, Window window) {
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &actualType, &actualFormat, &count,
                         &remaining, &data) == Success &&
      actualType == utf8 && actualFormat == 8 && data != nullptr) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

std::string AppName(Display* display, Window window) {
  XClassHint hint{};
  std::string name;
  if (XGetClassHint(display, window, &hint) != 0) {
    if (hint.res_class != nullptr) name = hint.res_class;
    if (hint.res_class != nullptr) XFree(hint.res_class);
    if (hint.res_name != nullptr) XFree(hint.res_name);
  }
  return name;
}

std::vector<unsigned long> RootChildren(Display* display) {
  return X11ChildWindows(display, DefaultRootWindow(display));
}

// The window manager's clients, or the root's children without one.
std::vector<unsigned long> Clients(Display* display, bool* managed) {
  const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
  std::vector<unsigned long> clients = CardinalProperty(display, DefaultRootWindow(display), clientList, XA_WINDOW);
  *managed = !clients.empty();
  if (!*managed) {
    for (Window window : RootChildren(display)) clients.push_back(window);
  }
  return clients;
}

int32_t ProcessOf(Display* display, Window window) { return X11WindowProcess(display, window); }

}  // namespace

std::vector<unsigned long> X11ChildWindows(Display* display, unsigned long window) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<unsigned long> windows;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr) {
    windows.assign(children, children + count);
  }
  if (children != nullptr) XFree(children);
  return windows;
}

int32_t X11WindowProcess(Display* display, unsigned long window) {
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const std::vector<unsigned long> pid = CardinalProperty(display, window, pidAtom, XA_CARDINAL);
  return pid.empty() ? 0 : static_cast<int32_t>(pid.front());
}

std::vector<CaptureRect> X11WindowRectsOfProcess(Display* display, int32_t processId) {
  TrapErrorsOf(display);
  bool managed = false;
  std::vector<CaptureRect> rects;
  for (unsigned long client : Clients(display, &managed)) {
    const Window window = static_cast<Window>(client);
    // The owner first: most windows are another process's, and one property
    // read settles them.
    if (ProcessOf(display, window) != processId) continue;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    int x = 0;
    int y = 0;
    Window child = None;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) continue;
    rects.push_back({x, y, attributes.width, attributes.height});
  }
  return rects;
}

std::vector<WindowInfo> ListX11Windows(Display* display, bool includeMinimized) {
  TrapErrorsOf(display);  // a window may vanish while we read it
  bool managed = false;
  const std::vector<unsigned long> clients = Clients(display, &managed);
  std::vector<WindowInfo> windows;
  for (unsigned long client : clients) {
    const Window window = static_cast<Window>(client);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) continue;
    if (attributes.c_class != InputOutput) continue;
    // Without a window manager only mapped, ordinary windows count; with one,
    // unmapped clients are minimized ones.
    if (!managed && (attributes.override_redirect || attributes.map_state != IsViewable)) continue;
    if (managed && !includeMinimized && attributes.map_state != IsViewable) continue;
    if (attributes.width < kMinListedWindowSize || attributes.height < kMinListedWindowSize) continue;
    WindowInfo info;
    info.windowId = window;
    info.title = Title(display, window);
    info.appName = AppName(display, window);
    info.processId = ProcessOf(display, window);
    info.width = attributes.width;
    info.height = attributes.height;
    windows.push_back(std::move(info));
  }
  return windows;
}

}  // namespace orvan::internal
