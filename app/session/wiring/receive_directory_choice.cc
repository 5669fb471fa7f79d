#include "session/wiring/receive_directory_choice.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>

#include "session/files/receive_folder.h"
#include "shell/app_log.h"

namespace kestov {

std::string StoredReceiveDirectory(IPreferencesStore& preferences) {
  preferences.synchronize();
  const auto value = preferences.value(kReceiveDirectoryKey);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string CurrentReceiveDirectory(IPreferencesStore& preferences) {
  return ReceiveDirectory(StoredReceiveDirectory(preferences));
}

void ChooseReceiveDirectoryWithDialog(IPreferencesStore& preferences, QWidget* parent) {
  const std::string current = CurrentReceiveDirectory(preferences);
  auto* dialog = new QFileDialog(parent, QStringLiteral("选择"), QString::fromStdString(current));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // Our own dialog, so that the check box can sit in it.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("选择"));
  dialog->setWindowTitle(QString::fromStdString("对方「传文件」发来的文件存到这里。当前:" + TildePath(current)));
  auto* reset = new QCheckBox(QStringLiteral("恢复默认(下载)"), dialog);
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    grid->addWidget(reset, grid->rowCount(), 0, 1, -1);
  }
  static QPointer<QMessageBox> alert;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, reset, &preferences](int result) {
    if (reset->isChecked()) {
      preferences.remove(kReceiveDirectoryKey);
      AppLog("[filexfer] receive dir -> default " + DefaultDownloadFolder());
      return;
    }
    if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return;
    const std::string path = dialog->selectedFiles().first().toStdString();
    if (path.empty()) return;
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
      if (alert) alert->close();
      alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("这个文件夹不能写入"), QString::fromStdString(path),
                              QMessageBox::Ok);
      alert->button(QMessageBox::Ok)->setText(QStringLiteral("好"));
      alert->setAttribute(Qt::WA_DeleteOnClose);
      alert->setWindowFlag(Qt::WindowStaysOnTopHint);
      alert->open();
      return;
    }
    preferences.setValue(kReceiveDirectoryKey, path);
    AppLog("[filexfer] receive dir -> " + path);
  });
  dialog->open();
}

}  // namespace kestov
