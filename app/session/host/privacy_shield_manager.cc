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
#include <chrono>
#include <cstdio>
#include <future>

#include "platform/linux/x11_connection.h"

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

// Created unmapped: it is counted as a shield before it shows.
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
  return window;
}

// A window that shows on screen: mapped with all its ancestors, and drawn.
// False for one that went away.
bool Visible(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable &&
         attributes.c_class == InputOutput;
}

// How long showShields waits for the watcher to listen.
constexpr auto kWatcherStartLimit = std::chrono::seconds(5);

// The emergency hot key, with and without Caps Lock and Num Lock.
constexpr unsigned kHotKeyModifiers = ControlMask | Mod1Mask | Mod4Mask;
constexpr unsigned kIgnoredModifiers[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

PrivacyShieldManager::PrivacyShieldManager(std::string displayName, std::function<void()> onEmergency)
    : displayName_(std::move(displayName)), onEmergency_(std::move(onEmergency)) {}

PrivacyShieldManager::~PrivacyShieldManager() {
  hideShields();
  if (display_ == nullptr) return;
  orvan::internal::CloseX11Connection(display_);
}

bool PrivacyShieldManager::showShields() {
  if (display_ == nullptr) {
    // Any client may destroy a shield: a request on one that is gone fails
    // instead of ending the process.
    display_ = orvan::internal::OpenX11Connection(displayName_);
    if (display_ == nullptr) return false;
  }
  const bool wasRedirected = redirected_;
  int eventBase = 0;
  int errorBase = 0;
  if (!redirected_ && XCompositeQueryExtension(display_, &eventBase, &errorBase)) {
    // Before anything is covered: the covered pixels stay in the windows'
    // pixmaps for the capture.
    XCompositeRedirectSubwindows(display_, DefaultRootWindow(display_), CompositeRedirectAutomatic);
    redirected_ = true;
  }
  std::vector<Cover> fresh;
  for (const Area& area : MonitorAreas(display_)) {
    fresh.push_back({MakeShield(display_, area), area.x, area.y, area.width, area.height});
  }
  std::vector<Cover> old;
  {
    // Both sets count as shields until the fresh one is up: the watcher
    // must not raise the old set over the fresh one.
    std::lock_guard<std::mutex> lock(mutex_);
    old = covers_;
    covers_.insert(covers_.end(), fresh.begin(), fresh.end());
  }
  for (const Cover& cover : fresh) XMapRaised(display_, cover.window);
  XSync(display_, False);
  if (!covering(fresh)) {
    // Another client's window went above between the map and now.
    for (const Cover& cover : fresh) XRaiseWindow(display_, cover.window);
    XSync(display_, False);
  }
  const bool up = covering(fresh);
  const std::vector<Cover>& dropped = up ? old : fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    covers_ = up ? fresh : old;
  }
  destroy(dropped);
  if (!up && !wasRedirected && redirected_) {
    XCompositeUnredirectSubwindows(display_, DefaultRootWindow(display_), CompositeRedirectAutomatic);
    redirected_ = false;
  }
  XSync(display_, False);
  if (!up) {
    std::fprintf(stderr, "[privacy] shields did not come up over the screen\n");
    return false;
  }
  startWatcher();
  std::fprintf(stderr, "[privacy] shields up on %zu monitor(s)\n", fresh.size());
  return true;
}

void PrivacyShieldManager::hideShields() {
  stopWatcher();
  if (display_ == nullptr) return;
  std::vector<Cover> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(covers_);
  }
  destroy(old);
  if (redirected_) XCompositeUnredirectSubwindows(display_, DefaultRootWindow(display_), CompositeRedirectAutomatic);
  redirected_ = false;
  XSync(display_, False);
}

bool PrivacyShieldManager::shieldsUp() {
  std::vector<Cover> current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = covers_;
  }
  return covering(current);
}

std::vector<unsigned long> PrivacyShieldManager::shields() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<unsigned long> windows;
  for (const Cover& cover : covers_) windows.push_back(cover.window);
  return windows;
}

bool PrivacyShieldManager::covering(const std::vector<Cover>& covers) {
  if (display_ == nullptr || covers.empty()) return false;
  for (const Cover& cover : covers) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, cover.window, &attributes) == 0 || attributes.map_state != IsViewable ||
        attributes.x != cover.x || attributes.y != cover.y || attributes.width != cover.width ||
        attributes.height != cover.height) {
      return false;
    }
  }
  const std::vector<unsigned long> own = shields();
  auto among = [](const auto& windows, Window window) {
    return std::find(windows.begin(), windows.end(), window) != windows.end();
  };
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return false;
  // From the top of the stack down to the lowest of `covers`: nothing but
  // shields, or windows that do not show.
  size_t unseen = covers.size();
  bool onTop = true;
  for (unsigned int i = count; i-- > 0 && unseen > 0 && onTop;) {
    const Window window = children[i];
    if (std::any_of(covers.begin(), covers.end(), [&](const Cover& c) { return c.window == window; })) {
      --unseen;
    } else if (!among(own, window)) {
      onTop = !Visible(display_, window);
    }
  }
  if (children != nullptr) XFree(children);
  return onTop && unseen == 0;
}

void PrivacyShieldManager::destroy(const std::vector<Cover>& covers) {
  for (const Cover& cover : covers) XDestroyWindow(display_, cover.window);
}

void PrivacyShieldManager::startWatcher() {
  if (watcher_.joinable()) return;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return;
  stopping_ = false;
  std::promise<void> listening;
  std::future<void> started = listening.get_future();
  watcher_ = std::thread([this, listening = std::move(listening)]() mutable { watch(listening); });
  // From here on a shield taken down is put back: nothing between the
  // check in showShields and the watcher's first event goes unseen.
  started.wait_for(kWatcherStartLimit);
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
void PrivacyShieldManager::watch(std::promise<void>& listening) {
  // Errors trapped: a shield may go between an event and our raise of it.
  Display* display = orvan::internal::OpenX11Connection(displayName_);
  if (display == nullptr) {
    listening.set_value();
    return;
  }
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
  for (unsigned ignored : kIgnoredModifiers) {
    XGrabKey(display, escape, kHotKeyModifiers | ignored, root, False, GrabModeAsync, GrabModeAsync);
  }
  // Whatever happened before the selection: the shields up, on top.
  for (unsigned long window : shields()) XMapRaised(display, window);
  XSync(display, False);
  listening.set_value();
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    bool raise = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      const std::vector<unsigned long> own = shields();
      auto isOwn = [&](Window window) { return std::find(own.begin(), own.end(), window) != own.end(); };
      if (event.type == KeyPress && event.xkey.keycode == escape &&
          (event.xkey.state & kHotKeyModifiers) == kHotKeyModifiers) {
        if (onEmergency_) onEmergency_();
      } else if (event.type == UnmapNotify && isOwn(event.xunmap.window)) {
        // Another client took a shield down: it goes back up.
        XMapRaised(display, event.xunmap.window);
        raise = true;
      } else if (event.type == MapNotify || event.type == ConfigureNotify) {
        // Another window came up or moved in the stack: ours go back on top.
        if (!isOwn(event.type == MapNotify ? event.xmap.window : event.xconfigure.window)) raise = true;
      }
    }
    if (orvan::internal::X11ConnectionLost(display)) {
      std::fprintf(stderr, "[privacy] the X server went away: the shield watcher stops\n");
      break;
    }
    if (raise) {
      for (unsigned long window : shields()) XRaiseWindow(display, window);
      XFlush(display);
      // Flushing reads too: an emergency key it took off the socket would
      // wait in Xlib's queue while poll sleeps on an empty socket.
      if (XPending(display) > 0) continue;
    }
    if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  if (!orvan::internal::X11ConnectionLost(display)) {
    for (unsigned ignored : kIgnoredModifiers) XUngrabKey(display, escape, kHotKeyModifiers | ignored, root);
    XSync(display, False);
  }
  orvan::internal::CloseX11Connection(display);
}

}  // namespace kestov
