#include "session/host/privacy_shield_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/linux/x11_error_trap.h"

namespace kestov {

namespace {

struct Area {
  int x, y, width, height;
};

std::vector<Area> MonitorAreas(Display* display) {
  std::vector<Area> areas;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  for (int i = 0; i < count; ++i) areas.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  if (areas.empty()) {
    const int screen = DefaultScreen(display);
    areas.push_back({0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
  }
  return areas;
}

Window MakeShield(Display* display, const Area& area) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                    static_cast<unsigned>(area.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel, &attributes);
  XStoreName(display, window, PrivacyShieldManager::kShieldTitle);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const std::string title = PrivacyShieldManager::kShieldTitle;
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // The capture leaves this process's windows out by this property.
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // No input shape: clicks (the controller's too) reach the windows below.
  const XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
  XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
  XFixesDestroyRegion(display, empty);
  XMapRaised(display, window);
  return window;
}

// The emergency hot key, with and without Caps Lock and Num Lock.
constexpr unsigned kHotKeyModifiers = ControlMask | Mod1Mask | Mod4Mask;
constexpr unsigned kIgnoredModifiers[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

PrivacyShieldManager::PrivacyShieldManager(std::string displayName, std::function<void()> onEmergency)
    : displayName_(std::move(displayName)), onEmergency_(std::move(onEmergency)) {}

PrivacyShieldManager::~PrivacyShieldManager() {
  hideShields();
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool PrivacyShieldManager::showShields() {
  if (display_ == nullptr) display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
  if (display_ == nullptr) return false;
  int eventBase = 0;
  int errorBase = 0;
  if (!redirected_ && XCompositeQueryExtension(display_, &eventBase, &errorBase)) {
    // Before anything is covered: the covered pixels stay in the windows'
    // pixmaps for the capture.
    XCompositeRedirectSubwindows(display_, DefaultRootWindow(display_), CompositeRedirectAutomatic);
    redirected_ = true;
  }
  std::vector<unsigned long> fresh;
  for (const Area& area : MonitorAreas(display_)) fresh.push_back(MakeShield(display_, area));
  XSync(display_, False);
  std::vector<unsigned long> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(shields_);
    shields_ = fresh;
  }
  for (unsigned long window : old) XDestroyWindow(display_, window);
  XSync(display_, False);
  startWatcher();
  std::fprintf(stderr, "[privacy] shields up on %zu monitor(s)\n", fresh.size());
  return true;
}

void PrivacyShieldManager::hideShields() {
  stopWatcher();
  if (display_ == nullptr) return;
  std::vector<unsigned long> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(shields_);
  }
  for (unsigned long window : old) XDestroyWindow(display_, window);
  if (redirected_) XCompositeUnredirectSubwindows(display_, DefaultRootWindow(display_), CompositeRedirectAutomatic);
  redirected_ = false;
  XSync(display_, False);
}

std::vector<unsigned long> PrivacyShieldManager::shields() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shields_;
}

void PrivacyShieldManager::startWatcher() {
  if (watcher_.joinable()) return;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return;
  stopping_ = false;
  watcher_ = std::thread(&PrivacyShieldManager::watch, this);
}

void PrivacyShieldManager::stopWatcher() {
  if (!watcher_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  watcher_.join();
  close(wakeFd_);
  wakeFd_ = -1;
}

// Its own connection: Xlib connections are not shared between threads here.
void PrivacyShieldManager::watch() {
  Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
  if (display == nullptr) return;
  // A shield may go between an event and our raise of it.
  orvan::internal::TrapErrorsOf(display);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
  for (unsigned ignored : kIgnoredModifiers) {
    XGrabKey(display, escape, kHotKeyModifiers | ignored, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    bool raise = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress && event.xkey.keycode == escape &&
          (event.xkey.state & kHotKeyModifiers) == kHotKeyModifiers) {
        if (onEmergency_) onEmergency_();
      } else if (event.type == MapNotify || event.type == ConfigureNotify) {
        const Window changed = event.type == MapNotify ? event.xmap.window : event.xconfigure.window;
        const std::vector<unsigned long> own = shields();
        // Another window came up or moved in the stack: ours go back on top.
        if (std::find(own.begin(), own.end(), changed) == own.end()) raise = true;
      }
    }
    if (raise) {
      for (unsigned long window : shields()) XRaiseWindow(display, window);
      XFlush(display);
    }
    if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  for (unsigned ignored : kIgnoredModifiers) XUngrabKey(display, escape, kHotKeyModifiers | ignored, root);
  XSync(display, False);
  orvan::internal::StopTrappingErrorsOf(display);
  XCloseDisplay(display);
}

}  // namespace kestov
