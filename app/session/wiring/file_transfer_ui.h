// A session window's file transfers as the person sees them: the
// "允许接收文件" switch, the transfer box (and, on the host, the status
// item's line), the notice of a received file, and the file choosers that
// start a send: the control window's "发送文件…", the home window's send to
// a typed device code and its file for whoever controls this machine, and
// the host's file to its paired controller.
// Threads: the Qt main thread.
#pragma once

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QMenu;
class QMessageBox;
class QWidget;

namespace kestov {

class IPreferencesStore;
class ISessionWindowContext;
class TransferBox;

class FileTransferUi {
 public:
  FileTransferUi(ISessionWindowContext& window, bool controller, std::shared_ptr<IPreferencesStore> prefs);

  // The switch, made once per window (a control window keeps it in its
  // hidden panel, its More menu offers the same setting).
  QCheckBox* makeReceiveSwitch(QWidget* parent);
  // The transfer box, a child of the window.
  TransferBox* makeTransferBox();
  // The host's menu may have switched the setting meanwhile.
  void refreshReceiveSwitch();
  // The switch was changed here or in the host's menu: stored, and the
  // status says what it does now (what was stored, not what was clicked).
  void setAllowReceive(bool on);
  bool allowsReceive() const;

  void showProgress(const std::string& title, uint64_t done, uint64_t total, double mbps);
  void showFinished(const std::string& text, bool ok, const std::string& path);
  // One notice at a time, closed after 15 s unless a newer one replaced it.
  void showFileReceived(const std::string& path, const std::string& from);

  // The More menu's files place: "发送文件…", "允许接收文件", the folder.
  void addMenuItems(QMenu* menu);
  // The More menu's "发送文件…": one file, to the host of this session.
  void sendToSessionHost();
  // The home window's "发送文件…": one file to the device typed there.
  void sendFromHome(std::string code);
  // The home window's file for whoever controls this machine, handed to
  // the host process.
  void askHostToSend();
  // The host's file to its paired controller (a regular file, a paired
  // controller, no transfer running).
  void sendToController(const std::string& path);

 private:
  void chooseFileToSend(const QString& message, std::function<void(const std::string&)> done);
  void showHostTransfer(const std::string& line, int keepMs);

  ISessionWindowContext& window_;
  const bool controller_;
  const std::shared_ptr<IPreferencesStore> prefs_;
  QCheckBox* receiveSwitch_ = nullptr;
  TransferBox* transferBox_ = nullptr;
  uint64_t hostTransferGeneration_ = 0;
  QPointer<QMessageBox> recvNotice_;
};

}  // namespace kestov
