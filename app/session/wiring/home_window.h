// The GUI's main window as the home window: the home view over the window's
// session content (a code typed there, a recent card or a tile opens a
// control window through the application), the account box, this machine's
// host (its code and PIN, a new PIN, a file or a disconnect asked of it, and
// its automatic start), and the row of buttons the home window shows for it.
// Refreshed every second from the host's published state.
// Threads: the Qt main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/host_assist.h"

class QHBoxLayout;
class QPushButton;

namespace kestov {

class FileTransferUi;
class HomeAccount;
class HostAutoStart;
class ISessionWindowContext;
class LocalSettingsEditors;
class VexiHomeView;

// This machine's host as it last published itself; nothing when none runs.
std::optional<HostState> LocalHostState();

class HomeWindow {
 public:
  HomeWindow(ISessionWindowContext& window, LocalSettingsEditors& editors, FileTransferUi& files);
  ~HomeWindow();

  // The row of this machine's host: what its tray offers while someone
  // controls it, and its passwords; shown only in the home window.
  QHBoxLayout* makeHostRow();
  // The home view covers the window's session content; each of its actions
  // is one of this window's or the application's. Once.
  void become();
  // The account box goes before the window's other parts.
  void endAccount();

  // The one-second refresh of the home window: the host row and the view.
  void refreshLocalHost();
  // The automatic start of this machine's host (see host_auto_start.h).
  void tickHostAutoStart();
  void refreshRecentDevices();
  void showStatus(const std::string& text);
  VexiHomeView* view() const { return homeView_; }

 private:
  void refreshHomeView(const std::optional<HostState>& host);
  void startHostAutoStart();
  void launchHostService();
  void startHost();
  void requestHostDisconnect();

  ISessionWindowContext& window_;
  LocalSettingsEditors& editors_;
  FileTransferUi& files_;
  std::unique_ptr<HostAutoStart> hostAutoStart_;
  QPushButton* hostSendFile_ = nullptr;
  QPushButton* hostDisconnect_ = nullptr;
  QPushButton* passwordButton_ = nullptr;
  QPushButton* unlockButton_ = nullptr;
  QPushButton* signalingButton_ = nullptr;
  VexiHomeView* homeView_ = nullptr;
  std::unique_ptr<HomeAccount> homeAccount_;
};

}  // namespace kestov
