#include "session/host/host_privacy_responder.h"

#include "session/host/screen_capture_manager.h"

namespace kestov {

namespace {
constexpr const char* kSwitchFailed = "prv:err=切换遮屏失败，请等待画面开始并检查权限、快捷键和 SDK 版本";
constexpr const char* kCaptureFailed = "prv:err=过滤采集失败或超时，已恢复本地显示";
constexpr const char* kEmergencyStatus = "本地快捷键已恢复显示";
}  // namespace

HostPrivacyResponder::HostPrivacyResponder(ScreenCaptureManager& capture,
                                           std::function<void(const std::string&)> sendToPeer)
    : capture_(capture), send_(std::move(sendToPeer)) {}

void HostPrivacyResponder::sendState() {
  if (capture_.privacyPending()) return;  // the state follows when capture starts
  // "prv:cur=1" only while the shields cover the screen now; when they
  // cannot be brought back, privacy fell back to off and the controller
  // has been told so.
  if (capture_.privacyEnabled() && !capture_.checkPrivacyShields()) return;
  send_(capture_.privacyEnabled() ? "prv:cur=1" : "prv:cur=0");
}

void HostPrivacyResponder::handleMessage(const std::string& text) {
  if (text == "prv:get") {
    sendState();
  } else if (text == "prv:set=1" || text == "prv:set=0") {
    const bool switched = capture_.setPrivacyModeEnabled(text == "prv:set=1");
    sendState();
    if (!switched) send_(kSwitchFailed);
  }
}

void HostPrivacyResponder::onPrivacyFailed() {
  sendState();
  send_(kCaptureFailed);
}

std::string HostPrivacyResponder::onEmergency() {
  capture_.setPrivacyModeEnabled(false);
  return kEmergencyStatus;
}

}  // namespace kestov
