// Injection latency on the host: from an input record handed to the
// session's input handler (playing through the injection queue, as the
// host does) to the X event a client on the host display
// receives, for clicks, keys and typed text, and from a click in the
// controller's view (on a second X server) to the host's event, the
// records handed over in process (no network). Beside bare XTest requests
// on a connection of their own (the reference, same server, same run).
// Prints p50 and p99 in microseconds and the ratio to the reference.
#include <QApplication>
#include <QCoreApplication>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_percentile.h"
#include "session/host/x11_input_injector.h"
#include "session/input/injection_queue.h"
#include "session/input/remote_input_handler.h"
#include "session/view/video_render_view.h"
#include "support/xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2000;
constexpr int kTextRounds = 300;

// A client window that takes the pointer and the keyboard; waits for one
// event of a type.
class Receiver {
 public:
  explicit Receiver(Display* display) : display_(display) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  // Runs on every poll while waiting (another event loop).
  std::function<void()> alsoWhileWaiting;

  // False after 2 s without it.
  bool waitFor(int type) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (event.type == type) return true;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      if (alsoWhileWaiting) {
        alsoWhileWaiting();
        poll(&fd, 1, 0);
      } else {
        poll(&fd, 1, 50);
      }
    }
    return false;
  }

 private:
  Display* display_;
  Window window_ = None;
};

struct Figures {
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
};

// Runs `inject` (returns after the request left) `rounds` times and times
// each to the arrival of `type` at the receiver.
Figures Measure(Receiver& receiver, int type, int rounds, const std::function<void(int)>& inject,
                const std::function<void(int)>& settle) {
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    inject(i);
    if (!receiver.waitFor(type)) {
      std::fprintf(stderr, "event %d did not arrive in round %d\n", type, i);
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    settle(i);
  }
  if (micros.empty()) return {};
  return {orvan::bench::Percentile(micros, 0.5), orvan::bench::Percentile(micros, 0.9),
          orvan::bench::Percentile(micros, 0.99)};
}

void Report(const char* what, const Figures& ours, const Figures& reference) {
  std::printf("%-34s p50 %8.1f  p90 %8.1f  p99 %8.1f us | bare XTest p50 %6.1f  p99 %7.1f us | ratio p50 %.2f p99 %.2f\n",
              what, ours.p50, ours.p90, ours.p99, reference.p50, reference.p99,
              reference.p50 > 0 ? ours.p50 / reference.p50 : 0.0, reference.p99 > 0 ? ours.p99 / reference.p99 : 0.0);
}

// Hands the view's records straight to the host's handler.
class InProcessSender : public kestov::IRemoteInputSender {
 public:
  explicit InProcessSender(kestov::RemoteInputHandler& host) : host_(host) {}
  bool sendMouseMove(const std::string&, const orvan::MouseMoveEvent& e) override {
    host_.handleInputEvent("ctl", orvan::kInputEventMouseMove, e, {}, {}, {});
    return true;
  }
  bool sendMouseButton(const std::string&, const orvan::MouseButtonEvent& e) override {
    return host_.handleInputEvent("ctl", orvan::kInputEventMouseButton, {}, e, {}, {});
  }
  bool sendMouseScroll(const std::string&, const orvan::MouseScrollEvent& e) override {
    return host_.handleInputEvent("ctl", orvan::kInputEventMouseScroll, {}, {}, e, {});
  }
  bool sendKeyboard(const std::string&, const orvan::KeyboardEvent& e) override {
    return host_.handleInputEvent("ctl", orvan::kInputEventKeyboard, {}, {}, {}, e);
  }
  bool sendText(const std::string&, const std::string& utf8) override { return host_.handleText("ctl", utf8); }

 private:
  kestov::RemoteInputHandler& host_;
};

}  // namespace

int main(int argc, char** argv) {
  orvan::test::XvfbDisplay host(640, 480);
  if (!host.ok()) {
    std::fprintf(stderr, "no Xvfb: %s\n", host.error().c_str());
    return 1;
  }
  std::string error;
  auto injector = kestov::X11InputInjector::Open(host.name(), &error);
  if (!injector) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Display* bare = XOpenDisplay(host.name().c_str());
  Receiver receiver(host.display());
  kestov::InjectionQueue queue(std::move(injector));
  kestov::RemoteInputHandler handler(&queue, [] {
    return std::optional<kestov::CaptureGeometry>(kestov::CaptureGeometry{0, 0, 640, 480, 1280, 960});
  });
  handler.setAuthorizedPeer("ctl");

  auto click = [&](bool down) {
    handler.handleInputEvent("ctl", orvan::kInputEventMouseButton, {}, {1, static_cast<uint8_t>(down ? 1 : 0)}, {}, {});
  };
  const Figures clicks = Measure(
      receiver, ButtonPress, kRounds,
      [&](int i) {
        handler.handleInputEvent("ctl", orvan::kInputEventMouseMove, {static_cast<int16_t>(100 + i % 200), 200, 1280, 960},
                                 {}, {}, {});
        click(true);
      },
      [&](int) {
        click(false);
        receiver.waitFor(ButtonRelease);
      });
  const Figures bareClicks = Measure(
      receiver, ButtonPress, kRounds,
      [&](int i) {
        XTestFakeMotionEvent(bare, -1, 50 + i % 100, 100, CurrentTime);
        XTestFakeButtonEvent(bare, 1, True, CurrentTime);
        XFlush(bare);
      },
      [&](int) {
        XTestFakeButtonEvent(bare, 1, False, CurrentTime);
        XFlush(bare);
        receiver.waitFor(ButtonRelease);
      });

  auto key = [&](bool down) {
    handler.handleInputEvent("ctl", orvan::kInputEventKeyboard, {}, {}, {}, {65, static_cast<uint8_t>(down ? 1 : 0), 0});
  };
  const Figures keys = Measure(receiver, KeyPress, kRounds, [&](int) { key(true); },
                               [&](int) {
                                 key(false);
                                 receiver.waitFor(KeyRelease);
                               });
  const KeyCode a = XKeysymToKeycode(bare, XK_a);
  const Figures bareKeys = Measure(
      receiver, KeyPress, kRounds,
      [&](int) {
        XTestFakeKeyEvent(bare, a, True, CurrentTime);
        XFlush(bare);
      },
      [&](int) {
        XTestFakeKeyEvent(bare, a, False, CurrentTime);
        XFlush(bare);
        receiver.waitFor(KeyRelease);
      });

  // Text no key carries: a spare key code is given each letter in turn.
  const char* letters[] = {"é", "Ж", "ß", "ø", "ł", "ñ", "ç", "ğ"};
  const Figures text = Measure(receiver, KeyPress, kTextRounds,
                               [&](int i) { handler.handleText("ctl", letters[i % 8]); },
                               [&](int) { receiver.waitFor(KeyRelease); });

  // A click in the controller's view on its own X server.
  orvan::test::XvfbDisplay controller(800, 600);
  if (!controller.ok()) {
    std::fprintf(stderr, "no controller Xvfb: %s\n", controller.error().c_str());
    return 1;
  }
  setenv("DISPLAY", controller.name().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  auto controllerInput = kestov::X11InputInjector::Open(controller.name(), &error);
  InProcessSender toHost(handler);
  kestov::RemoteInputHandler controllerSide(&toHost);
  kestov::VideoRenderView view;
  view.setGeometry(0, 0, 640, 360);
  view.setInputHandler(&controllerSide);
  view.setRemoteUserId("controlled");
  view.setRemoteVideoSize(1280, 960);
  view.setupRenderer();
  view.show();
  const auto shown = Clock::now() + std::chrono::seconds(5);
  while (!view.isVisible() || !view.windowHandle() || !view.windowHandle()->isExposed()) {
    QCoreApplication::processEvents();
    if (Clock::now() > shown) break;
  }
  const QPoint origin = view.mapToGlobal(QPoint(0, 0));
  receiver.alsoWhileWaiting = [] { QCoreApplication::processEvents(); };
  const Figures viewClicks = Measure(
      receiver, ButtonPress, kRounds / 2,
      [&](int i) {
        controllerInput->moveTo({static_cast<double>(origin.x() + 200 + i % 200), static_cast<double>(origin.y() + 180)});
        controllerInput->button(1, true);
      },
      [&](int) {
        controllerInput->button(1, false);
        receiver.waitFor(ButtonRelease);
      });
  receiver.alsoWhileWaiting = nullptr;

  std::printf("Injection latency on %s (%d rounds; text %d), record handed over -> X event at a client:\n",
              host.name().c_str(), kRounds, kTextRounds);
  Report("click (move + press)", clicks, bareClicks);
  Report("key (VK -> keysym -> XKB key)", keys, bareKeys);
  Report("non-ASCII text (spare key code)", text, bareKeys);
  Report("click in the controller's view", viewClicks, bareClicks);
  std::printf("goal: click -> host event p99 < 2000 us: record %s, view click %s (no network in between)\n",
              clicks.p99 > 0 && clicks.p99 < 2000 ? "met" : "missed",
              viewClicks.p99 > 0 && viewClicks.p99 < 2000 ? "met" : "missed");
  XCloseDisplay(bare);
  return 0;
}
