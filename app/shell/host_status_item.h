// The host's status item: a tray icon with its menu (device code, PIN, send
// file, disconnect, receive folder, receive switch, update check, restart,
// quit) or, when no tray host runs, a small window carrying the same menu.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QIcon;
class QMainWindow;
class QMenu;
class QSystemTrayIcon;

namespace kestov {

// The product mark (a screen with a cursor, in strokes), for tray and windows.
QIcon ProductMarkIcon();

struct HostMenuActions {
  std::function<void()> openMainInterface;
  std::function<void()> sendFile;
  std::function<void()> disconnect;
  std::function<void()> chooseReceiveDirectory;
  std::function<void()> copyDeviceId;
  std::function<void()> checkUpdate;
  std::function<void()> restart;
  std::function<void()> quit;
  // Enable states, asked at every validation.
  std::function<bool()> hasAuthorizedPeer;
  std::function<bool()> isControlled;
  std::function<std::string()> receiveDirectoryTitle;
  // The "允许接收文件" switch: its state (nullopt: no switch, the item is
  // disabled), and the user's change of it.
  std::function<std::optional<bool>()> allowReceiveFiles;
  std::function<void(bool on)> setAllowReceiveFiles;
};

class HostStatusItem {
 public:
  explicit HostStatusItem(HostMenuActions actions);
  ~HostStatusItem();

  // Shows the tray icon, or the fallback window when no tray host answers.
  void show();
  bool usesTray() const { return tray_ != nullptr; }

  QMenu* menu() const { return menu_.get(); }
  // Refreshes enable states and the receive-folder title (also done each
  // time the menu is about to show).
  void validate();

  void setDeviceCode(const std::string& code);
  // Non-empty: "验证码: <pin>" in the menu and " <pin>" as the title; empty:
  // "等待控制端连接..." and no title.
  void setPin(const std::string& pin);
  std::string title() const { return title_; }
  // A running or just-ended file transfer, shown under the title in the
  // window and in the tray's tool tip; empty removes it.
  void setTransfer(const std::string& line);
  QMainWindow* fallbackWindow() const { return fallback_.get(); }

 private:
  HostMenuActions actions_;
  std::unique_ptr<QMenu> menu_;
  QAction* send_file_ = nullptr;
  QAction* disconnect_ = nullptr;
  QAction* receive_directory_ = nullptr;
  QAction* receive_switch_ = nullptr;
  QAction* device_id_ = nullptr;
  QAction* pin_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMainWindow> fallback_;
  std::string title_;
  std::string transfer_;
  void refreshTitle();
};

}  // namespace kestov
