// The host's screen capture for one session: which display the engine
// captures (the one captured before while it is still there, else the
// primary, else the first; the virtual display when the host has none), the
// switch to another screen, and privacy mode: shields over every local
// screen and a capture that leaves this process's windows (the shields) out.
// Privacy is pending until the engine confirms the restarted capture and
// falls back to off when it does not within 15 s, when capture fails, when
// the shields cannot be brought back over the screen (checked every second
// and before privacy counts as on), or when the person at the host presses
// the emergency hot key.
// Threads: the main thread; delayed work through the session's scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "orvan/orvan_rtc_engine.h"
#include "session/pairing/session_scheduler.h"

namespace kestov {

class PrivacyShieldManager;
class VirtualDisplayManager;

class ScreenCaptureManager {
 public:
  struct Events {
    std::function<void()> privacyStateChanged;  // privacy or capture state changed
    std::function<void()> privacyFailed;        // privacy was on and capture failed or timed out
    std::function<void()> displayReady;         // capture started on a display
  };
  // Makes the shields when privacy is first switched on.
  using ShieldFactory = std::function<std::unique_ptr<PrivacyShieldManager>()>;

  // `engine`, `scheduler` and `virtualDisplay` (may be null: none is made)
  // outlive the manager.
  ScreenCaptureManager(orvan::OrvanRTCEngine* engine, ISessionScheduler* scheduler,
                       VirtualDisplayManager* virtualDisplay, ShieldFactory shields, Events events);
  ~ScreenCaptureManager();
  ScreenCaptureManager(const ScreenCaptureManager&) = delete;
  ScreenCaptureManager& operator=(const ScreenCaptureManager&) = delete;

  void startCapture();
  void refreshCaptureDisplay();
  void reconcileCaptureDisplay();
  bool switchToScreen(uint32_t screenId);
  void stopCapture();
  // False when privacy cannot be switched on now (no capture running, no
  // shields); nothing changed then.
  bool setPrivacyModeEnabled(bool enabled);
  // From the engine's local-video state and capture failures.
  void captureDidStart();
  void captureDidFail();
  void refreshPrivacyShields();
  // While privacy is on: whether the shields still cover the screen; when
  // they do not, they are shown again, and when that fails privacy falls
  // back to off as on a capture failure. Returns whether privacy is on.
  bool checkPrivacyShields();

  uint32_t primaryScreenId() const;
  orvan::OrvanRTCScreenCaptureConfigObjc makeCaptureConfig() const;

  bool privacyEnabled() const { return privacyEnabled_; }
  bool privacyPending() const { return privacyPending_; }
  bool isCapturing() const { return isCapturing_; }
  uint32_t currentScreenId() const { return currentScreenId_; }
  PrivacyShieldManager* shields() const { return shields_.get(); }

 private:
  void cancelReconcile();
  void cancelPrivacyTimeout();
  void cancelShieldCheck();
  void scheduleShieldCheck();
  void notify(const std::function<void()>& event);

  orvan::OrvanRTCEngine* engine_;
  ISessionScheduler* scheduler_;
  VirtualDisplayManager* virtualDisplay_;
  ShieldFactory makeShields_;
  Events events_;
  std::unique_ptr<PrivacyShieldManager> shields_;

  bool captureRequested_ = false;
  bool captureConfirmed_ = false;
  bool isCapturing_ = false;
  bool privacyEnabled_ = false;
  bool privacyPending_ = false;
  uint32_t currentScreenId_ = 0;
  uint64_t retryCount_ = 0;
  uint64_t reconcileTask_ = 0;
  uint64_t privacyTimeoutTask_ = 0;
  uint64_t shieldCheckTask_ = 0;
};

}  // namespace kestov
