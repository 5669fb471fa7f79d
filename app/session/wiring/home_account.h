// The home window's account glue: the account box (sign-in, sign-out), the
// tiles of the account's devices (from listDevices and the live channel's
// pushes), their covers, and adding or removing devices of the account.
// Requests run on threads of their own; their results are applied on the
// main thread while this object lives.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace kestov {

class VexiHomeView;

class HomeAccount {
 public:
  // `view` and `window` outlive this object; `status` shows a line in the
  // window's status. `enabled`: an account service is configured.
  HomeAccount(VexiHomeView* view, QWidget* window, std::function<void(const std::string&)> status, bool enabled);
  ~HomeAccount();
  HomeAccount(const HomeAccount&) = delete;
  HomeAccount& operator=(const HomeAccount&) = delete;

  // Observes the session and the live channel (application role) and shows
  // the current state.
  void start();

  // The view's account actions.
  void login();
  void logout();
  void addMyDevice(const std::string& deviceId, const std::string& localCode);
  void removeMyDevice(const std::string& deviceId);
  // The device's local name (an alias kept on this computer only).
  void rename(const std::string& deviceId);

  // The account box and the device list again (after a sign-in, sign-out or
  // account change).
  void refreshAccountUI();
  void refreshMyDevices();
  // The tiles again from the last list (after a rename).
  void showMyDevices();

 // What the requests' threads reach through weak pointers (defined in the .cc).
  struct State;

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace kestov
