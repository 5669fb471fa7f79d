#include "session/host/x11_focus_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/linux/x11_connection.h"

namespace kestov {
namespace {

// A title longer than this is not read whole (4 KiB).
constexpr long kTitleLongs = 1024;
// The WM_CLASS of this program's windows (Qt: the executable's name).
constexpr const char* kProgramName = "kestovvexi";

struct Atoms {
  Atom activeWindow;
  Atom wmName;
  Atom utf8;
  Atom pid;
  Atom type;
  Atom typeDesktop;
  Atom typeDock;
};

Atoms InternAtoms(Display* display) {
  return {XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
          XInternAtom(display, "_NET_WM_NAME", False),
          XInternAtom(display, "UTF8_STRING", False),
          XInternAtom(display, "_NET_WM_PID", False),
          XInternAtom(display, "_NET_WM_WINDOW_TYPE", False),
          XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False),
          XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False)};
}

// The 32-bit items of a property (XIDs, atoms, cardinals); empty when absent.
std::vector<unsigned long> LongItems(Display* display, Window window, Atom property, Atom type, long most) {
  std::vector<unsigned long> items;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, most, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && actualType == type) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

std::string Utf8Property(Display* display, Window window, Atom property, Atom utf8) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, property, 0, kTitleLongs, False, utf8, &actualType, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 8 && actualType == utf8) {
    text.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

// WM_NAME: Latin-1 (STRING) or another encoding the server names.
std::string LegacyTitle(Display* display, Window window) {
  XTextProperty property{};
  if (!XGetWMName(display, window, &property) || property.value == nullptr) return {};
  std::string text;
  if (property.encoding == XA_STRING && property.format == 8) {
    for (unsigned long i = 0; i < property.nitems; ++i) {
      const unsigned char c = property.value[i];
      if (c < 0x80) {
        text += static_cast<char>(c);
      } else {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  } else {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list != nullptr) {
      if (count > 0 && list[0] != nullptr) text = list[0];
      XFreeStringList(list);
    }
  }
  XFree(property.value);
  return text;
}

// A window of this program in another process (the GUI of the host's user):
// its WM_CLASS names the program.
bool IsThisProgram(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  auto named = [](const char* text) { return text != nullptr && strcasecmp(text, kProgramName) == 0; };
  const bool ours = named(hint.res_name) || named(hint.res_class);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return ours;
}

uint32_t MonitorAt(Display* display, int x, int y) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  uint32_t id = 0;
  for (int i = 0; monitors != nullptr && i < count && id == 0; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) id = static_cast<uint32_t>(m.name);
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return id;
}

FocusWindow ReadActiveWindow(Display* display, const Atoms& atoms) {
  FocusWindow focus;
  const Window root = DefaultRootWindow(display);
  const std::vector<unsigned long> active = LongItems(display, root, atoms.activeWindow, XA_WINDOW, 1);
  if (active.empty() || active[0] == None) return focus;
  const Window window = active[0];
  XWindowAttributes attributes{};
  Window child = 0;
  int x = 0;
  int y = 0;
  // The window may be gone already (the error trap keeps that quiet).
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable ||
      !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
    return focus;
  }
  focus.window = window;
  focus.x = x;
  focus.y = y;
  focus.width = attributes.width;
  focus.height = attributes.height;
  focus.title = Utf8Property(display, window, atoms.wmName, atoms.utf8);
  if (focus.title.empty()) focus.title = LegacyTitle(display, window);
  const std::vector<unsigned long> pid = LongItems(display, window, atoms.pid, XA_CARDINAL, 1);
  focus.ours = !pid.empty() && pid[0] == static_cast<unsigned long>(getpid());
  focus.ours = focus.ours || IsThisProgram(display, window);
  for (unsigned long type : LongItems(display, window, atoms.type, XA_ATOM, 32)) {
    focus.desktopWindow = focus.desktopWindow || type == atoms.typeDesktop || type == atoms.typeDock;
  }
  focus.screenId = MonitorAt(display, x + attributes.width / 2, y + attributes.height / 2);
  return focus;
}

}  // namespace

X11FocusWatch::X11FocusWatch(std::string displayName, Handler onChange)
    : displayName_(std::move(displayName)), onChange_(std::move(onChange)) {}

X11FocusWatch::~X11FocusWatch() { stop(); }

bool X11FocusWatch::start() {
  if (running()) return true;
  Display* display = orvan::internal::OpenX11Connection(displayName_);
  if (display == nullptr) return false;
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  XSync(display, False);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    orvan::internal::CloseX11Connection(display);
    return false;
  }
  stopping_ = false;
  try {
    thread_ = std::thread(&X11FocusWatch::run, this, display);
  } catch (const std::system_error&) {
    // No thread to be had (the machine's limit of tasks): no watch.
    close(wakeFd_);
    wakeFd_ = -1;
    orvan::internal::CloseX11Connection(display);
    return false;
  }
  return true;
}

void X11FocusWatch::stop() {
  if (!running()) return;
  stopping_ = true;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  close(wakeFd_);
  wakeFd_ = -1;
}

void X11FocusWatch::run(Display* display) {
  const Atoms atoms = InternAtoms(display);
  if (onChange_) onChange_(ReadActiveWindow(display, atoms));
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    bool changed = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == PropertyNotify && event.xproperty.atom == atoms.activeWindow) changed = true;
    }
    if (orvan::internal::X11ConnectionLost(display)) {
      std::fprintf(stderr, "[焦点] 与 X 服务器的连接已断开,焦点监视停止\n");
      break;
    }
    if (changed && onChange_) onChange_(ReadActiveWindow(display, atoms));
    if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  orvan::internal::CloseX11Connection(display);
}

}  // namespace kestov
