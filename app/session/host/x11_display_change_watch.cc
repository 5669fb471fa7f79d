#include "session/host/x11_display_change_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/linux/x11_connection.h"

namespace kestov {

constexpr int kMonitorLookMs = 1000;

std::unique_ptr<X11DisplayChangeWatch> X11DisplayChangeWatch::Start(const std::string& displayName,
                                                                    std::function<void()> changed) {
  Display* display = orvan::internal::OpenX11Connection(displayName);
  if (display == nullptr) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) {
    orvan::internal::CloseX11Connection(display);
    return nullptr;
  }
  XRRSelectInput(display, DefaultRootWindow(display),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                     RRResourceChangeNotifyMask);
  XSync(display, False);
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    orvan::internal::CloseX11Connection(display);
    return nullptr;
  }
  return std::unique_ptr<X11DisplayChangeWatch>(
      new X11DisplayChangeWatch(display, eventBase, wakeFd, std::move(changed)));
}

X11DisplayChangeWatch::X11DisplayChangeWatch(Display* display, int eventBase, int wakeFd,
                                             std::function<void()> changed)
    : display_(display), eventBase_(eventBase), wakeFd_(wakeFd), changed_(std::move(changed)) {
  thread_ = std::thread(&X11DisplayChangeWatch::run, this);
}

X11DisplayChangeWatch::~X11DisplayChangeWatch() {
  stopping_ = true;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  close(wakeFd_);
  orvan::internal::CloseX11Connection(display_);
}

namespace {

// The monitors (RandR 1.5) as one comparable text: name and geometry each.
// Setting or deleting a monitor sends no event, so they are also looked at
// now and then.
std::string MonitorLayout(Display* display) {
  std::string layout;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    layout += std::to_string(m.name) + ":" + std::to_string(m.x) + "," + std::to_string(m.y) + "," +
              std::to_string(m.width) + "x" + std::to_string(m.height) + (m.primary ? "*" : "") + ";";
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return layout;
}

}  // namespace

void X11DisplayChangeWatch::run() {
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  std::string layout = MonitorLayout(display_);
  while (!stopping_) {
    bool changed = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Keeps Xlib's idea of the screen size current.
      XRRUpdateConfiguration(&event);
      changed = changed || event.type == eventBase_ + RRScreenChangeNotify || event.type == eventBase_ + RRNotify;
    }
    std::string now = MonitorLayout(display_);
    if (orvan::internal::X11ConnectionLost(display_)) {
      // The server is gone: its screen will not change again.
      std::fprintf(stderr, "[显示] 与 X 服务器的连接已断开,显示变化监视停止\n");
      break;
    }
    changed = changed || now != layout;
    layout = std::move(now);
    if (changed) {
      ++changes_;
      if (changed_) changed_();
    }
    if (poll(fds, 2, kMonitorLookMs) > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
}

}  // namespace kestov
