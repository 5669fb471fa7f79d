#include "session/host/screen_capture_manager.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "session/host/privacy_shield_manager.h"
#include "session/host/virtual_display_manager.h"

namespace kestov {

namespace {

constexpr int32_t kCaptureFps = 60;
constexpr uint64_t kMaxReconcileRetries = 20;
constexpr double kReconcileRetrySeconds = 0.5;
constexpr double kPrivacyTimeoutSeconds = 15;
// How often the shields are checked while privacy is on.
constexpr double kShieldCheckSeconds = 1;

void Log(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

ScreenCaptureManager::ScreenCaptureManager(orvan::OrvanRTCEngine* engine, ISessionScheduler* scheduler,
                                           VirtualDisplayManager* virtualDisplay, ShieldFactory shields,
                                           Events events)
    : engine_(engine),
      scheduler_(scheduler),
      virtualDisplay_(virtualDisplay),
      makeShields_(std::move(shields)),
      events_(std::move(events)) {}

ScreenCaptureManager::~ScreenCaptureManager() {
  stopCapture();
  shields_.reset();
}

void ScreenCaptureManager::notify(const std::function<void()>& event) {
  if (event) event();
}

void ScreenCaptureManager::cancelReconcile() {
  if (reconcileTask_ != 0) scheduler_->cancel(reconcileTask_);
  reconcileTask_ = 0;
}

void ScreenCaptureManager::cancelPrivacyTimeout() {
  if (privacyTimeoutTask_ != 0) scheduler_->cancel(privacyTimeoutTask_);
  privacyTimeoutTask_ = 0;
}

void ScreenCaptureManager::cancelShieldCheck() {
  if (shieldCheckTask_ != 0) scheduler_->cancel(shieldCheckTask_);
  shieldCheckTask_ = 0;
}

void ScreenCaptureManager::scheduleShieldCheck() {
  cancelShieldCheck();
  shieldCheckTask_ = scheduler_->postDelayed(kShieldCheckSeconds, [this] {
    shieldCheckTask_ = 0;
    if (checkPrivacyShields()) scheduleShieldCheck();
  });
}

void ScreenCaptureManager::startCapture() {
  if (captureRequested_ || engine_ == nullptr) return;
  captureRequested_ = true;
  refreshCaptureDisplay();
}

void ScreenCaptureManager::refreshCaptureDisplay() {
  if (!captureRequested_ || engine_ == nullptr) return;
  refreshPrivacyShields();
  cancelReconcile();
  retryCount_ = 0;
  reconcileCaptureDisplay();
}

uint32_t ScreenCaptureManager::primaryScreenId() const {
  const std::vector<orvan::OrvanScreenInfoObjc> screens = engine_->availableScreens();
  for (const auto& screen : screens) {
    if (screen.isPrimary) return screen.screenId;
  }
  return screens.empty() ? 0 : screens.front().screenId;
}

orvan::OrvanRTCScreenCaptureConfigObjc ScreenCaptureManager::makeCaptureConfig() const {
  orvan::OrvanRTCScreenCaptureConfigObjc config;
  config.fps = kCaptureFps;
  config.captureCursor = false;  // the cursor travels in cursor: messages
  return config;
}

void ScreenCaptureManager::reconcileCaptureDisplay() {
  reconcileTask_ = 0;
  if (!captureRequested_ || engine_ == nullptr) return;
  if (virtualDisplay_ != nullptr) {
    // A virtual display that goes takes its screens with it; the engine
    // lists the display $DISPLAY names now.
    if (!virtualDisplay_->retireIfOtherDisplayOnline().empty()) currentScreenId_ = 0;
    if (!virtualDisplay_->ensureDisplay()) return;
  }
  const std::vector<orvan::OrvanScreenInfoObjc> screens = engine_->availableScreens();
  uint32_t target = 0;
  for (const auto& screen : screens) {
    if (currentScreenId_ != 0 && screen.screenId == currentScreenId_) target = currentScreenId_;
  }
  if (target == 0) target = primaryScreenId();
  if (target > 0 && switchToScreen(target)) {
    notify(events_.displayReady);
    return;
  }
  if (++retryCount_ <= kMaxReconcileRetries) {
    reconcileTask_ = scheduler_->postDelayed(kReconcileRetrySeconds, [this] { reconcileCaptureDisplay(); });
    return;
  }
  Log("[capture] 等待显示源/启动采集超时，虚拟屏=" +
      (virtualDisplay_ != nullptr && !virtualDisplay_->displayName().empty() ? virtualDisplay_->displayName()
                                                                             : std::string("0")) +
      "；重新连接可重试");
}

bool ScreenCaptureManager::switchToScreen(uint32_t screenId) {
  if (screenId == 0 || engine_ == nullptr) return false;
  bool listed = false;
  for (const auto& screen : engine_->availableScreens()) listed = listed || screen.screenId == screenId;
  if (!listed) return false;
  if (isCapturing_ && currentScreenId_ == screenId && engine_->isScreenCapturing()) return true;
  const orvan::OrvanRTCScreenCaptureConfigObjc config = makeCaptureConfig();
  const bool started = privacyEnabled_ ? engine_->startScreenCapture(screenId, &config, getpid())
                                       : engine_->startScreenCapture(screenId, &config);
  if (started) {
    currentScreenId_ = screenId;
    isCapturing_ = true;
    Log("[capture] 已切到屏幕 " + std::to_string(screenId));
  } else {
    Log("[capture] 切屏失败 screen=" + std::to_string(screenId) + "(详见控制台)");
  }
  return started;
}

void ScreenCaptureManager::stopCapture() {
  cancelPrivacyTimeout();
  cancelShieldCheck();
  privacyEnabled_ = false;
  privacyPending_ = false;
  captureConfirmed_ = false;
  captureRequested_ = false;
  cancelReconcile();
  currentScreenId_ = 0;
  const bool stopped = isCapturing_ && engine_ != nullptr;
  // The stop is asked for before the shields go, as when privacy goes off.
  if (stopped) engine_->stopScreenCapture();
  if (shields_) shields_->hideShields();
  if (stopped) {
    isCapturing_ = false;
    notify(events_.privacyStateChanged);
    Log("[ScreenCaptureManager] Screen capture stopped");
  }
}

bool ScreenCaptureManager::setPrivacyModeEnabled(bool enabled) {
  if (enabled == privacyEnabled_) return true;
  // The engine's word that it captures now confirms the capture as well as
  // its callback would: that may still be on its way (or, after privacy was
  // switched off, not come at all) while the controller, which shows the
  // picture already, asks for privacy.
  if (enabled && !captureConfirmed_ && captureRequested_ && isCapturing_ && engine_ != nullptr &&
      engine_->isScreenCapturing()) {
    captureConfirmed_ = true;
  }
  if (enabled && (!captureRequested_ || !captureConfirmed_ || engine_ == nullptr)) return false;
  cancelPrivacyTimeout();
  cancelShieldCheck();
  if (enabled) {
    if (!shields_ && makeShields_) shields_ = makeShields_();
    if (!shields_ || !shields_->showShields()) return false;
  }
  privacyEnabled_ = enabled;
  privacyPending_ = enabled;
  captureConfirmed_ = false;
  isCapturing_ = false;
  const bool switched = switchToScreen(currentScreenId_);
  // Off: the shields go only once the capture without them has been asked
  // for. A start of the capture that leaves them out may still be queued in
  // the engine; asked for later, the new capture overtakes it, where hidden
  // first the shields would make it fail, reported as an error and ending the
  // share until the new capture runs.
  if (!enabled && shields_) shields_->hideShields();
  if (switched && enabled) {
    privacyTimeoutTask_ = scheduler_->postDelayed(kPrivacyTimeoutSeconds, [this] {
      privacyTimeoutTask_ = 0;
      if (privacyPending_) captureDidFail();
    });
    scheduleShieldCheck();
  } else if (!switched) {
    if (shields_) shields_->hideShields();
    privacyEnabled_ = false;
    privacyPending_ = false;
    refreshCaptureDisplay();
  }
  notify(events_.privacyStateChanged);
  return switched;
}

void ScreenCaptureManager::captureDidStart() {
  if (!captureRequested_) return;
  captureConfirmed_ = true;
  if (privacyPending_) {
    privacyPending_ = false;
    cancelPrivacyTimeout();
    // Privacy counts as on only while the shields really cover the screen;
    // a failure has told everyone already.
    if (!checkPrivacyShields()) return;
  }
  notify(events_.privacyStateChanged);
}

void ScreenCaptureManager::captureDidFail() {
  captureConfirmed_ = false;
  if (privacyEnabled_) {
    setPrivacyModeEnabled(false);
    notify(events_.privacyFailed);
  }
}

void ScreenCaptureManager::refreshPrivacyShields() {
  if (!privacyEnabled_ || !shields_) return;
  if (!shields_->showShields()) captureDidFail();
}

bool ScreenCaptureManager::checkPrivacyShields() {
  if (!privacyEnabled_ || !shields_) return privacyEnabled_;
  if (shields_->shieldsUp()) return true;
  Log("[privacy] the shields do not cover the screen any more; showing them again");
  refreshPrivacyShields();
  return privacyEnabled_;
}

}  // namespace kestov
