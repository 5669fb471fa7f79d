#include "session/dock/x11_app_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/linux/x11_connection.h"

namespace kestov {
namespace {

constexpr int kMaxIconWidth = 256;

struct Atoms {
  Atom clientList, activeWindow, wmIcon, wmName, wmPid, utf8;
  explicit Atoms(Display* d)
      : clientList(XInternAtom(d, "_NET_CLIENT_LIST", False)),
        activeWindow(XInternAtom(d, "_NET_ACTIVE_WINDOW", False)),
        wmIcon(XInternAtom(d, "_NET_WM_ICON", False)),
        wmName(XInternAtom(d, "_NET_WM_NAME", False)),
        wmPid(XInternAtom(d, "_NET_WM_PID", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)) {}
};

// A property's 32-bit items (longs in Xlib) and its type; empty when absent.
std::vector<unsigned long> Cardinals(Display* d, Window w, Atom property, long maxItems, Atom* type = nullptr) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, maxItems, False, AnyPropertyType, &actual, &format, &items, &after,
                         &data) == Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  if (type) *type = actual;
  return out;
}

std::string Utf8Property(Display* d, Window w, Atom property, Atom utf8) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, utf8, &actual, &format, &items, &after, &data) == Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), items);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

struct X11AppWindows::State {
  std::mutex mutex;
  Display* display = nullptr;
  std::unique_ptr<Atoms> atoms;
  std::string displayName;
  std::thread watcher;
  int stopFd = -1;
};

X11AppWindows::X11AppWindows(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11AppWindows::~X11AppWindows() {
  if (state_->watcher.joinable()) {
    const uint64_t one = 1;
    (void)!::write(state_->stopFd, &one, sizeof one);
    state_->watcher.join();
  }
  if (state_->stopFd >= 0) ::close(state_->stopFd);
  if (state_->display) orvan::internal::CloseX11Connection(state_->display);
}

std::unique_ptr<X11AppWindows> X11AppWindows::Open(const std::string& displayName, std::string* error) {
  auto state = std::make_unique<State>();
  state->display = orvan::internal::OpenX11Connection(displayName);
  if (!state->display) {
    if (error) *error = "cannot open display " + displayName;
    return nullptr;
  }
  state->displayName = displayName;
  state->atoms = std::make_unique<Atoms>(state->display);
  return std::unique_ptr<X11AppWindows>(new X11AppWindows(std::move(state)));
}

std::vector<AppWindow> X11AppWindows::windows() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Display* d = state_->display;
  const Atoms& a = *state_->atoms;
  std::vector<AppWindow> out;
  if (orvan::internal::X11ConnectionLost(d)) return out;
  const Window root = DefaultRootWindow(d);
  std::vector<Window> candidates;
  Atom type = None;
  const std::vector<unsigned long> list = Cardinals(d, root, a.clientList, 4096, &type);
  if (type != None) {
    candidates.assign(list.begin(), list.end());
  } else {
    // No window manager: the mapped top-level windows.
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &rootReturn, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
            !attributes.override_redirect) {
          candidates.push_back(children[i]);
        }
      }
      if (children) XFree(children);
    }
  }
  for (Window w : candidates) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) continue;
    AppWindow app;
    app.id = w;
    if (hint.res_name) app.instance = hint.res_name;
    if (hint.res_class) app.wmClass = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    app.title = Utf8Property(d, w, a.wmName, a.utf8);
    const auto pid = Cardinals(d, w, a.wmPid, 1);
    if (!pid.empty()) app.pid = static_cast<long>(pid[0]);
    // Icons: width, height, then the pixels; the largest up to the cap.
    const auto icons = Cardinals(d, w, a.wmIcon, 1 << 20);
    size_t i = 0;
    while (i + 2 <= icons.size()) {
      const unsigned long width = icons[i], height = icons[i + 1];
      if (width == 0 || height == 0 || width > 4096 || height > 4096 || i + 2 + width * height > icons.size()) break;
      if (static_cast<int>(width) > app.iconWidth && width <= static_cast<unsigned long>(kMaxIconWidth)) {
        app.iconWidth = static_cast<int>(width);
        app.iconHeight = static_cast<int>(height);
        app.iconArgb.assign(icons.begin() + static_cast<long>(i) + 2,
                            icons.begin() + static_cast<long>(i + 2 + width * height));
      }
      i += 2 + width * height;
    }
    out.push_back(std::move(app));
  }
  return out;
}

bool X11AppWindows::activate(unsigned long window) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Display* d = state_->display;
  if (orvan::internal::X11ConnectionLost(d)) return false;
  const Window root = DefaultRootWindow(d);
  Atom type = None;
  Cardinals(d, root, state_->atoms->clientList, 1, &type);
  if (type != None) {
    // A window manager: it decides (source 2: a pager acting for the user).
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = state_->atoms->activeWindow;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XMapRaised(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    const unsigned long id = window;
    XChangeProperty(d, root, state_->atoms->activeWindow, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
  }
  XSync(d, False);
  return !orvan::internal::X11ConnectionLost(d);
}

bool X11AppWindows::watch(std::function<void()> changed) {
  if (state_->watcher.joinable()) return true;
  Display* d = orvan::internal::OpenX11Connection(state_->displayName);
  if (!d) return false;
  state_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->stopFd < 0) {
    orvan::internal::CloseX11Connection(d);
    return false;
  }
  const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask | SubstructureNotifyMask);
  XFlush(d);
  const int stopFd = state_->stopFd;
  state_->watcher = std::thread([d, clientList, stopFd, changed = std::move(changed)] {
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      bool any = false;
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == MapNotify || event.type == UnmapNotify || event.type == DestroyNotify ||
            (event.type == PropertyNotify && event.xproperty.atom == clientList)) {
          any = true;
        }
      }
      if (any && changed) changed();
      if (orvan::internal::X11ConnectionLost(d)) break;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
    }
    orvan::internal::CloseX11Connection(d);
  });
  return true;
}

}  // namespace kestov
