#include "platform/region_selector.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvan/main_queue.h"
#include "platform/linux/x11_region_overlay.h"
#include "rtc_base/logging.h"

namespace orvan::internal {

namespace {

// The one open request of the process: whether its (detached) overlay
// thread still runs, and the eventfd that cancels it.
struct SelectorState {
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;  // guarded by mutex
  int wakeFd = -1;       // guarded by mutex
  std::atomic<bool> showing{false};
};

SelectorState& State() {
  static auto* state = new SelectorState();  // never destroyed: its thread may outlive main
  return *state;
}

void Post(OrvanRegionSelectorCallback callback, void* userData, const RegionSelection& selection) {
  MainQueue::post([callback, userData, selection] {
    callback(userData, selection.cancelled, selection.x, selection.y, selection.width, selection.height,
             selection.screenId);
  });
}

void RunRequest(const std::string& displayName, OrvanRegionSelectorCallback callback, void* userData, int wakeFd) {
  SelectorState& state = State();
  RegionSelection selection;
  if (auto overlay = X11RegionOverlay::Open(displayName)) {
    state.showing = true;
    selection = overlay->run(wakeFd);
    overlay.reset();
    state.showing = false;
  }
  if (!selection.cancelled) {
    RTC_LOG(LS_INFO) << "OrvanRegionSelector: screen=" << selection.screenId << " scale=1.00 px=(" << selection.x
                     << "," << selection.y << " " << selection.width << "x" << selection.height << ")";
  }
  if (callback != nullptr) Post(callback, userData, selection);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.running = false;
  state.finished.notify_all();
}

}  // namespace

void ShowRegionSelector(const std::string& displayName, OrvanRegionSelectorCallback callback, void* userData) {
  SelectorState& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.running) {
    // The open request ends as cancelled; its thread posts that.
    const uint64_t one = 1;
    (void)!write(state.wakeFd, &one, sizeof(one));
    state.finished.wait(lock, [&] { return !state.running; });
  }
  if (state.wakeFd >= 0) close(state.wakeFd);
  state.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state.wakeFd < 0) {
    if (callback != nullptr) Post(callback, userData, RegionSelection{});
    return;
  }
  state.running = true;
  std::thread(RunRequest, displayName, callback, userData, state.wakeFd).detach();
}

bool RegionSelectorShowing() { return State().showing; }

}  // namespace orvan::internal

extern "C" void orvan_platform_show_region_selector(OrvanRegionSelectorCallback callback, void* userData) {
  orvan::internal::ShowRegionSelector("", callback, userData);
}
