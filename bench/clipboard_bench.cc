// Clipboard text round trip of the session: a program on the host's X
// server copies a text, and a program on the controller's X server that
// watches the clipboard (XFixes) pastes it, through both sides' selection
// owners and clipboard syncs, the messages handed over in process (no
// network). Reference in the same run: the same two programs on one X server
// (copy, notice, paste with nothing in between). Rounds alternate.
// Prints p50 and p99 in milliseconds of each, and the per-round ratio of the
// medians.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_percentile.h"
#include "interleaved_runs.h"
#include "orvan/main_queue.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/clipboard/x11_clipboard.h"
#include "session/controller/main_queue_scheduler.h"
#include "support/xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvan::bench::Percentile;

constexpr int kCopiesPerRound = 100;
constexpr double kTimeoutSeconds = 3;

// A program that owns CLIPBOARD with a text and answers UTF8_STRING.
class Copier {
 public:
  explicit Copier(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
  }
  ~Copier() { XCloseDisplay(display_); }
  void copy(const std::string& text) {
    text_ = text;
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XFlush(display_);
  }
  int fd() const { return ConnectionNumber(display_); }
  void serve() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      reply.xselection.property = request.property;
      if (request.target == utf8_) {
        XChangeProperty(display_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      } else if (request.target == targets_) {
        long list[] = {static_cast<long>(targets_), static_cast<long>(utf8_)};
        XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    }
    XFlush(display_);
  }

 private:
  Display* display_;
  Window window_;
  Atom clipboard_, utf8_, targets_;
  std::string text_;
};

// A program that watches CLIPBOARD and pastes every new content as UTF-8.
class Paster {
 public:
  explicit Paster(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    property_ = XInternAtom(display_, "BENCH_PASTE", False);
    int error = 0;
    XFixesQueryExtension(display_, &fixesBase_, &error);
    XFixesSelectSelectionInput(display_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XFlush(display_);
  }
  ~Paster() { XCloseDisplay(display_); }
  int fd() const { return ConnectionNumber(display_); }
  // The text of the last paste that came in, if one did.
  bool poll(std::string* pasted) {
    bool got = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == fixesBase_ + XFixesSelectionNotify) {
        auto* notify = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
        if (notify->owner != None) XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
      } else if (event.type == SelectionNotify && event.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, property_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        if (data) {
          pasted->assign(reinterpret_cast<char*>(data), count);
          XFree(data);
          got = true;
        }
      }
    }
    XFlush(display_);
    return got;
  }

 private:
  Display* display_;
  Window window_;
  Atom clipboard_, utf8_, property_;
  int fixesBase_ = 0;
};

// One side of the session: its clipboard sync over its own display.
struct Side {
  std::unique_ptr<kestov::ClipboardSync> sync;
  std::unique_ptr<kestov::X11Clipboard> backend;
};

// Milliseconds from each copy to its paste; empty when one did not arrive.
std::vector<double> Measure(Copier& copier, Paster& paster, int round) {
  std::vector<double> samples;
  for (int i = 0; i < kCopiesPerRound; ++i) {
    const std::string text = "Runde " + std::to_string(round) + " Kopie " + std::to_string(i) + " — 剪贴板";
    const auto start = Clock::now();
    copier.copy(text);
    std::string pasted;
    for (;;) {
      orvan::MainQueue::runPending();
      copier.serve();
      if (paster.poll(&pasted) && pasted == text) break;
      if (Clock::now() - start > std::chrono::duration<double>(kTimeoutSeconds)) return {};
      pollfd fds[2] = {{copier.fd(), POLLIN, 0}, {paster.fd(), POLLIN, 0}};
      ::poll(fds, 2, 1);
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : orvan::bench::kDefaultRounds;
  orvan::test::XvfbDisplay hostX(320, 240);
  orvan::test::XvfbDisplay controllerX(320, 240);
  if (!hostX.ok() || !controllerX.ok()) {
    std::fprintf(stderr, "clipboard-bench: Xvfb: %s %s\n", hostX.error().c_str(), controllerX.error().c_str());
    return 1;
  }
  kestov::MainQueueScheduler scheduler;
  Side host;
  Side controller;
  const std::string hostId = "controlled";
  const std::string controllerId = "ctl0123456789abwxyz";
  auto build = [&](Side& side, kestov::SessionRole role, Side& other, const std::string& self, const std::string& peer,
                   const std::string& display) {
    kestov::ClipboardSync::Hooks hooks;
    hooks.peer = [peer] { return peer; };
    hooks.send = [&other, self](const std::string& text) {
      orvan::MainQueue::post([&other, self, text] { other.sync->handleMessage(self, text); });
      return 0;
    };
    side.sync = std::make_unique<kestov::ClipboardSync>(role, scheduler, std::move(hooks));
    std::string error;
    side.backend = kestov::X11Clipboard::Open(
        display, [](std::function<void()> task) { orvan::MainQueue::post(std::move(task)); }, side.sync->backendEvents(),
        &error);
    if (!side.backend) {
      std::fprintf(stderr, "clipboard-bench: %s\n", error.c_str());
      std::exit(1);
    }
    side.sync->setBackend(side.backend.get());
  };
  build(host, kestov::SessionRole::kHost, controller, hostId, controllerId, hostX.name());
  build(controller, kestov::SessionRole::kController, host, controllerId, hostId, controllerX.name());
  host.sync->start();
  controller.sync->start();
  for (int i = 0; i < 100 && !(host.sync->peerLazy() && controller.sync->peerLazy()); ++i) {
    orvan::MainQueue::runPending();
  }

  Copier hostCopier(hostX.name());
  Paster controllerPaster(controllerX.name());
  // The reference on an X server of its own, where no sync watches.
  orvan::test::XvfbDisplay referenceX(320, 240);
  if (!referenceX.ok()) return 1;
  Copier referenceCopier(referenceX.name());
  Paster referencePaster(referenceX.name());
  std::vector<double> ours, reference, oursMedians, referenceMedians;
  const bool ok = orvan::bench::RunInTurns(rounds, {
      [&](int round) {
        auto samples = Measure(hostCopier, controllerPaster, round);
        if (samples.empty()) return false;
        oursMedians.push_back(Percentile(samples, 0.5));
        ours.insert(ours.end(), samples.begin(), samples.end());
        return true;
      },
      [&](int round) {
        auto samples = Measure(referenceCopier, referencePaster, round);
        if (samples.empty()) return false;
        referenceMedians.push_back(Percentile(samples, 0.5));
        reference.insert(reference.end(), samples.begin(), samples.end());
        return true;
      },
  });
  if (!ok) {
    std::fprintf(stderr, "clipboard-bench: a copy did not arrive within %.0f s\n", kTimeoutSeconds);
    return 1;
  }
  std::printf("clipboard text round trip, host copy -> controller paste (ms): p50 %.3f p99 %.3f (%zu copies)\n",
              Percentile(ours, 0.5), Percentile(ours, 0.99), ours.size());
  std::printf("reference, copy -> paste on one X server (ms):                 p50 %.3f p99 %.3f (%zu copies)\n",
              Percentile(reference, 0.5), Percentile(reference, 0.99), reference.size());
  std::printf("ratio of medians per round, ours / reference: %s\n",
              orvan::bench::Describe(orvan::bench::SpreadOf(orvan::bench::Ratios(oursMedians, referenceMedians)))
                  .c_str());
  std::printf("goal: p99 under 50 ms: %s\n", Percentile(ours, 0.99) < 50 ? "met" : "NOT met");
  host.sync->setBackend(nullptr);
  controller.sync->setBackend(nullptr);
  return 0;
}
