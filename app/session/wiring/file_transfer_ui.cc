#include "session/wiring/file_transfer_ui.h"

#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <utility>

#include "platform/preferences_store.h"
#include "session/controller/main_window_controller.h"
#include "session/controller/receive_switch.h"
#include "session/files/receive_folder.h"
#include "session/files/transfer_text.h"
#include "session/wiring/receive_directory_choice.h"
#include "session/wiring/session_window_context.h"
#include "session/wiring/transfer_box.h"
#include "shell/app_delegate.h"
#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/host_assist.h"
#include "shell/session_window.h"
#include "wire/terminal_text.h"

namespace kestov {
namespace {

constexpr int kReceivedNoticeMs = 15000;

}  // namespace

FileTransferUi::FileTransferUi(ISessionWindowContext& window, bool controller,
                               std::shared_ptr<IPreferencesStore> prefs)
    : window_(window), controller_(controller), prefs_(std::move(prefs)) {}

QCheckBox* FileTransferUi::makeReceiveSwitch(QWidget* parent) {
  receiveSwitch_ = new QCheckBox(QStringLiteral("允许接收文件"), parent);
  receiveSwitch_->setChecked(AllowReceiveFiles(*prefs_));
  QObject::connect(receiveSwitch_, &QCheckBox::clicked, window_.widget(), [this](bool on) { setAllowReceive(on); });
  return receiveSwitch_;
}

TransferBox* FileTransferUi::makeTransferBox() {
  transferBox_ = new TransferBox(window_.widget());
  return transferBox_;
}

void FileTransferUi::refreshReceiveSwitch() {
  if (!receiveSwitch_) return;
  const QSignalBlocker quiet(receiveSwitch_);
  receiveSwitch_->setChecked(AllowReceiveFiles(*prefs_));
}

void FileTransferUi::setAllowReceive(bool on) {
  SetAllowReceiveFiles(*prefs_, on, [](const std::string& line) { AppLog(line); });
  refreshReceiveSwitch();
  window_.session().updateStatus(ReceiveSwitchStatus(AllowReceiveFiles(*prefs_)));
}

bool FileTransferUi::allowsReceive() const { return AllowReceiveFiles(*prefs_); }

void FileTransferUi::showProgress(const std::string& title, uint64_t done, uint64_t total, double mbps) {
  if (transferBox_ && !window_.closing()) transferBox_->showProgress(title, done, total, mbps);
  if (!controller_ && !window_.closing()) showHostTransfer(title + "  " + FormatTransferDetail(done, total, mbps), 0);
}

void FileTransferUi::showFinished(const std::string& text, bool ok, const std::string& path) {
  if (transferBox_ && !window_.closing()) transferBox_->finish(text, ok, path);
  // As long as the box keeps it.
  if (!controller_ && !window_.closing()) showHostTransfer(text, !path.empty() ? 10000 : ok ? 3000 : 6000);
}

// The host's status item shows the transfer too: the host's window is
// rarely on screen. Removed after `keepMs` unless a newer line came.
void FileTransferUi::showHostTransfer(const std::string& line, int keepMs) {
  AppDelegate* app = AppDelegate::current();
  if (!app) return;
  app->onHostTransfer(line);
  const uint64_t generation = ++hostTransferGeneration_;
  if (keepMs <= 0) return;
  QTimer::singleShot(keepMs, window_.widget(), [this, generation] {
    if (generation != hostTransferGeneration_) return;
    if (AppDelegate* current = AppDelegate::current()) current->onHostTransfer({});
  });
}

void FileTransferUi::showFileReceived(const std::string& path, const std::string& from) {
  if (window_.closing() || path.empty()) return;
  if (recvNotice_) recvNotice_->close();
  const QFileInfo file(QString::fromStdString(path));
  const std::string text = file.fileName().toStdString() + "\n来自 " +
                           orvan::wire::EscapeControlBytes(from, orvan::wire::LineBreaks::kEscape) + ",已存到 " +
                           TildePath(file.absolutePath().toStdString());
  auto* notice = new QMessageBox(QMessageBox::Information, QStringLiteral("收到文件"), QString::fromStdString(text),
                                 QMessageBox::Close, window_.widget());
  notice->setAttribute(Qt::WA_DeleteOnClose);
  notice->setWindowModality(Qt::NonModal);
  notice->setWindowFlag(Qt::WindowStaysOnTopHint);
  notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPushButton* reveal = notice->addButton(QStringLiteral("打开所在文件夹"), QMessageBox::ActionRole);
  const QString folder = file.absolutePath();
  QObject::connect(reveal, &QPushButton::clicked, notice, [folder] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  });
  recvNotice_ = notice;
  notice->show();
  QPointer<QMessageBox> shown = notice;
  QTimer::singleShot(kReceivedNoticeMs, notice, [shown] {
    if (shown) shown->close();
  });
}

void FileTransferUi::addMenuItems(QMenu* menu) {
  MainWindowController& session = window_.session();
  QAction* send = menu->addAction(QStringLiteral("发送文件…"));
  send->setEnabled(session.paired() && session.canStartFileSend());
  QObject::connect(send, &QAction::triggered, window_.widget(), [this] { sendToSessionHost(); });
  // One setting for every window and the host's menu.
  QAction* receive = menu->addAction(QStringLiteral("允许接收文件"));
  receive->setCheckable(true);
  receive->setChecked(AllowReceiveFiles(*prefs_));
  QObject::connect(receive, &QAction::triggered, window_.widget(), [this](bool on) { setAllowReceive(on); });
  QAction* folder = menu->addAction(QString::fromStdString(ReceiveDirectoryMenuTitle()));
  QObject::connect(folder, &QAction::triggered, window_.widget(),
                   [this] { ChooseReceiveDirectoryWithDialog(*prefs_, window_.widget()); });
}

// A file to send: `done` gets its path once chosen (a dialog on this window).
void FileTransferUi::chooseFileToSend(const QString& message, std::function<void(const std::string&)> done) {
  auto* dialog = new QFileDialog(window_.widget(), message);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("发送"));
  QObject::connect(dialog, &QFileDialog::fileSelected, window_.widget(), [this, done](const QString& file) {
    if (!file.isEmpty() && !window_.closing()) done(file.toStdString());
  });
  dialog->open();
}

// A window that controls that device sends it over its connection (which
// stays); otherwise this window sends it in a files-only session.
void FileTransferUi::sendFromHome(std::string code) {
  MainWindowController& session = window_.session();
  code.erase(std::remove_if(code.begin(), code.end(), [](char c) { return c == ' ' || c == '\t'; }), code.end());
  if (code.empty()) {
    session.updateStatus("请先填写对方的设备码");
    return;
  }
  auto controlling = [this, code]() -> ISessionWindow* {
    AppDelegate* app = AppDelegate::current();
    ISessionWindow* window = app ? app->activeControlSessionForDevice(code) : nullptr;
    // Not this window itself (each session window has a widget of its own).
    return window && window->window() == window_.widget() ? nullptr : window;
  };
  if (controlling()) {
    chooseFileToSend(QStringLiteral("选择要发送的文件(走已经连着的那条连接,不会断开控制)"),
                     [this, controlling](const std::string& path) {
                       // That window may have closed while the dialog was open.
                       ISessionWindow* window = controlling();
                       if (window && window->sendFileFromHome(path)) {
                         window_.session().updateStatus("正在通过已有连接发送 " +
                                                        QFileInfo(QString::fromStdString(path)).fileName().toStdString());
                       } else {
                         window_.session().updateStatus("这条连接现在发不了文件(还没配对完成或正在发别的文件)");
                       }
                     });
    return;
  }
  auto mayJoin = [this] { return !window_.session().engine() || window_.session().canJoin(); };
  if (!mayJoin()) {
    session.updateStatus("正在连接中,请等当前连接结束后再传文件");
    return;
  }
  chooseFileToSend(QStringLiteral("选择要发送的文件"), [this, code, mayJoin](const std::string& path) {
    MainWindowController& session = window_.session();
    if (!mayJoin()) {
      session.updateStatus("正在连接中,请等当前连接结束后再传文件");
      return;
    }
    if (!session.engine()) session.createEngine();
    if (!session.engine()) return;
    window_.setChannel(code);
    session.startFilesOnlySession(code, path);
  });
}

// The home view sends to the device typed there (sendFromHome).
void FileTransferUi::sendToSessionHost() {
  if (window_.isHome()) return;
  if (!window_.session().canStartFileSend()) return;
  auto* dialog = new QFileDialog(window_.widget(), QStringLiteral("选择要发送的文件"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  QObject::connect(dialog, &QFileDialog::fileSelected, window_.widget(), [this](const QString& file) {
    if (file.isEmpty() || window_.closing()) return;
    if (window_.session().canStartFileSend()) window_.session().startSendFile(file.toStdString());
  });
  dialog->open();
}

void FileTransferUi::askHostToSend() {
  auto* dialog = new QFileDialog(window_.widget(), QStringLiteral("选择要发给正在控制本机的那一方的文件"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  QObject::connect(dialog, &QFileDialog::fileSelected, window_.widget(), [this](const QString& file) {
    if (file.isEmpty() || window_.closing()) return;
    HostAssist(ChannelSettings::sharedPreferences(), ChannelSettings::sharedSecrets(), ProcessNotifier())
        .requestHostSendFile(file.toStdString());
    window_.session().updateStatus("已交给远程协助发送:" + QFileInfo(file).fileName().toStdString());
  });
  dialog->open();
}

void FileTransferUi::sendToController(const std::string& path) {
  if (controller_) return;
  MainWindowController& session = window_.session();
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    AppLog("[host] 发文件给控制端:路径无效或是文件夹 " +
           orvan::wire::EscapeControlBytes(path, orvan::wire::LineBreaks::kEscape));
    return;
  }
  const std::string peer = session.hostPairing().authorizedPeer();
  if (peer.empty()) {
    session.updateStatus("没有控制端连着,发不了文件");
    return;
  }
  if (!session.canStartFileSend()) return;
  AppLog("[host] 发文件给控制端 " + peer + ": " + QFileInfo(QString::fromStdString(path)).fileName().toStdString());
  session.startSendFile(path);
}

}  // namespace kestov
