// A control-session window's privacy controls (the prv: family, controller
// side): a check box that shows the host's privacy state only as the host
// confirmed it ("prv:cur="), mixed while unconfirmed, a "检测" button that
// asks again, and a label saying what is known. After pairing the host is
// asked up to three times, 2 s apart; a switch waits 18 s for the host's
// answer. Without an answer the state stays unconfirmed: the controller never
// shows privacy on that the host did not confirm.
// Threads: the main thread; timeouts through the session's scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "session/pairing/session_scheduler.h"

class QBoxLayout;
class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

namespace kestov {

class RemotePrivacyControls {
 public:
  struct Hooks {
    std::function<bool()> paired;
    // A control message to the host.
    std::function<void(const std::string&)> send;
    std::function<void(const std::string&)> status;
    std::function<void(const std::string&)> log;
  };

  // The controls are children of `parent`, added to `row`; `scheduler`
  // outlives them.
  RemotePrivacyControls(QWidget* parent, QBoxLayout* row, ISessionScheduler& scheduler, Hooks hooks);
  ~RemotePrivacyControls();
  RemotePrivacyControls(const RemotePrivacyControls&) = delete;
  RemotePrivacyControls& operator=(const RemotePrivacyControls&) = delete;

  // After pairing, and from the "检测" button: asks the host ("prv:get").
  void requestStatus();
  // The person switched privacy (the check box): asks the host to switch.
  void onToggled();
  // A prv: text from the host.
  void handleMessage(const std::string& text);
  // The session ended or a new one starts: nothing is known, nothing can be
  // switched.
  void reset();

  // The text shown for a host's "prv:err=" reason.
  static std::string ErrorText(const std::string& reason);

  QCheckBox* checkBox() const { return checkBox_; }
  QPushButton* retryButton() const { return retry_; }
  QLabel* label() const { return label_; }
  bool remotePrivacyEnabled() const { return remotePrivacyEnabled_; }
  bool stateConfirmed() const { return stateConfirmed_; }

 private:
  enum class Tone { kSecondary, kWarning, kGood };
  void show(const std::string& text, Tone tone);
  void setMixed();
  void capabilityTimeout();
  void replyTimeout();
  void cancelCapabilityTimeout();
  void cancelReplyTimeout();
  bool paired() const;

  ISessionScheduler& scheduler_;
  Hooks hooks_;
  QCheckBox* checkBox_;
  QPushButton* retry_;
  QLabel* label_;
  bool remotePrivacyEnabled_ = false;
  bool capabilityConfirmed_ = false;
  bool stateConfirmed_ = false;
  uint64_t probeAttempts_ = 0;
  uint64_t capabilityTask_ = 0;
  uint64_t replyTask_ = 0;
};

}  // namespace kestov
