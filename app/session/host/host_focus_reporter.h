// Tells the controller when the host's foreground window sits on a display
// other than the one it is shown ("scr:focus=<display>,<title>"), so that it
// can offer to switch there. A burst of focus changes is reported once
// (0.4 s after the last); nothing is reported unless a controller has full
// access, a capture runs, the host has at least two displays, the mute time
// after a display switch is over, and the window is not this program's or
// the desktop's own (desktop, dock), is at least 50 by 50 and lies on one of
// the engine's displays. One window on one display is reported once while
// the captured display stays the same; the foreground on the captured
// display forgets what was reported.
// Threads: the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/host/x11_focus_watch.h"
#include "session/pairing/session_scheduler.h"

namespace kestov {

class HostFocusReporter {
 public:
  struct Hooks {
    // The controller with full access; empty when none (or files only).
    std::function<std::string()> fullAccessPeer;
    // The display captured now; nothing while no capture runs.
    std::function<std::optional<uint32_t>()> capturedScreen;
    // The engine's display ids (asked at most every 10 s).
    std::function<std::vector<uint32_t>()> screenIds;
    std::function<void(const std::string& user, const std::string& text)> send;
  };

  static constexpr double kCoalesceSeconds = 0.4;
  static constexpr double kScreenIdsSeconds = 10;
  static constexpr int kMinWindowSide = 50;
  static constexpr size_t kTitleCharacters = 40;

  HostFocusReporter(ISessionScheduler& scheduler, Hooks hooks);
  ~HostFocusReporter();

  // At a grant of full access: nothing reported yet.
  void start();
  // At revocation: a scheduled report is dropped.
  void stop();
  // The foreground changed (the watch's report, on the main thread).
  void onForegroundChanged(const FocusWindow& window);
  // No reports for a while (after the controller switched the display).
  void muteFor(double seconds);
  // reportHostFocusScreen, with the last foreground reported by the watch.
  void report();

  // "scr:focus=<id>,<title>": the title cut to 40 characters plus "…", its
  // separators (";,|=", line breaks) made spaces.
  static std::string FocusMessage(uint32_t screenId, const std::string& title);

 private:
  std::vector<uint32_t> cachedScreenIds();

  ISessionScheduler& scheduler_;
  Hooks hooks_;
  std::shared_ptr<bool> alive_;
  bool watching_ = false;
  uint64_t task_ = 0;
  std::optional<FocusWindow> foreground_;
  std::set<std::string> reported_;
  std::optional<uint32_t> reportedFor_;
  double muteUntil_ = 0;
  std::vector<uint32_t> screenIds_;
  double screenIdsAt_ = -1;
};

}  // namespace kestov
