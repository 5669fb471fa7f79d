#include "shell/alert_presenter.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace kestov {

QMessageBox* VexiPresentAlert(const AlertText& alert, QWidget* window,
                              std::function<void(int)> handler) {
  std::vector<std::string> buttons = alert.buttons;
  if (buttons.empty()) buttons.push_back("好");
  bool sheet = window && window->isVisible() && !window->isMinimized() &&
               !window->findChild<QMessageBox*>(QString(), Qt::FindDirectChildrenOnly);
  auto* box = new QMessageBox(sheet ? window : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setText(QString::fromStdString(alert.message));
  box->setInformativeText(QString::fromStdString(alert.informative));
  for (size_t i = 0; i < buttons.size(); ++i) {
    QPushButton* button =
        box->addButton(QString::fromStdString(buttons[i]), QMessageBox::AcceptRole);
    int tag = kFirstAlertButton + static_cast<int>(i);
    QObject::connect(button, &QPushButton::clicked, box, [handler, tag] {
      if (handler) handler(tag);
    });
  }
  if (sheet) {
    box->setWindowModality(Qt::WindowModal);
  } else {
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
  }
  box->show();
  box->raise();
  box->activateWindow();
  return box;
}

}  // namespace kestov
