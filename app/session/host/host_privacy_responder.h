// The host's side of the prv: family: answers the authorized controller's
// questions and switches with the capture manager's privacy state, and
// tells it when privacy fell back to off.
// Threads: the main thread.
#pragma once

#include <functional>
#include <string>

namespace kestov {

class ScreenCaptureManager;

class HostPrivacyResponder {
 public:
  // `sendToPeer` sends a control message to the authorized controller.
  HostPrivacyResponder(ScreenCaptureManager& capture, std::function<void(const std::string&)> sendToPeer);

  // A prv: text from the authorized peer (the dispatcher checked who).
  void handleMessage(const std::string& text);
  // "prv:cur=1" (the shields checked on the screen first) or "prv:cur=0";
  // nothing while a switch on is unconfirmed.
  void sendState();
  // Privacy fell back to off because capture failed or timed out.
  void onPrivacyFailed();
  // The emergency hot key at the host: privacy off. Returns the status text.
  std::string onEmergency();

 private:
  ScreenCaptureManager& capture_;
  std::function<void(const std::string&)> send_;
};

}  // namespace kestov
