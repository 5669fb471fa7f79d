#include "session/host/x11_local_input_guard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "platform/linux/x11_connection.h"

namespace kestov {

namespace {

constexpr int kFirstWheelButton = 4;
constexpr int kLastWheelButton = 7;

// The ids of the slave devices whose name carries the mark.
std::set<int> InjectingDevices(Display* display, const std::string& mark) {
  std::set<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].name != nullptr && std::string(devices[i].name).find(mark) != std::string::npos) {
      ids.insert(devices[i].deviceid);
    }
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return ids;
}

}  // namespace

X11LocalInputGuard::X11LocalInputGuard(std::string displayName, Handler onLocalInput, std::string injectedDeviceMark)
    : displayName_(std::move(displayName)),
      onLocalInput_(std::move(onLocalInput)),
      injectedDeviceMark_(std::move(injectedDeviceMark)) {}

X11LocalInputGuard::~X11LocalInputGuard() { stop(); }

bool X11LocalInputGuard::start() {
  if (running()) return true;
  Display* display = orvan::internal::OpenX11Connection(displayName_);
  if (display == nullptr) return false;
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = 2;
  int minor = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    orvan::internal::CloseX11Connection(display);
    return false;
  }
  // Raw events go to the root whatever window has the focus or the pointer.
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawKeyPress);
  XISetMask(mask, XI_RawButtonPress);
  XIEventMask eventMask{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(display, DefaultRootWindow(display), &eventMask, 1);
  XSync(display, False);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    orvan::internal::CloseX11Connection(display);
    return false;
  }
  stopping_ = false;
  thread_ = std::thread(&X11LocalInputGuard::run, this, display);
  std::fprintf(stderr, "[注入] 本机输入保护已开启:本机真实键盘/鼠标按下时松开替控制端按着的键\n");
  return true;
}

void X11LocalInputGuard::stop() {
  if (!running()) return;
  stopping_ = true;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  close(wakeFd_);
  wakeFd_ = -1;
}

void X11LocalInputGuard::run(Display* display) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  XQueryExtension(display, "XInputExtension", &opcode, &event, &error);
  const std::set<int> injecting = InjectingDevices(display, injectedDeviceMark_);
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    while (XPending(display) > 0) {
      XEvent xevent;
      XNextEvent(display, &xevent);
      XGenericEventCookie* cookie = &xevent.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawButtonPress) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const bool wheel = cookie->evtype == XI_RawButtonPress && raw->detail >= kFirstWheelButton &&
                           raw->detail <= kLastWheelButton;
        ++seen_;
        if (!wheel && injecting.count(raw->sourceid) == 0 && onLocalInput_) {
          onLocalInput_(cookie->evtype == XI_RawKeyPress ? Kind::kKeyPress : Kind::kButtonPress);
        }
      }
      XFreeEventData(display, cookie);
    }
    if (orvan::internal::X11ConnectionLost(display)) {
      std::fprintf(stderr, "[注入] 与 X 服务器的连接已断开,本机输入保护停止\n");
      break;
    }
    if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  orvan::internal::CloseX11Connection(display);
}

}  // namespace kestov
