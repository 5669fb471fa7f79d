#include "session/wiring/account_test_dump.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include "account/login_sheet.h"
#include "home/home_view.h"

namespace kestov {
namespace {

// [x, y, width, height] of `local` (in `widget`'s coordinates) on the screen.
nlohmann::json ScreenRect(const QWidget* widget, const QRect& local) {
  const QPoint at = widget->mapToGlobal(local.topLeft());
  return nlohmann::json::array({at.x(), at.y(), local.width(), local.height()});
}

nlohmann::json SheetDump(const LoginSheet& sheet) {
  nlohmann::json out = {{"visible", sheet.isVisible()},
                        {"mode", static_cast<int>(sheet.mode())},
                        {"step", sheet.step()},
                        {"busy", sheet.busy()},
                        {"resendLeft", sheet.resendLeft()},
                        {"message", sheet.message().toStdString()},
                        {"error", sheet.messageIsError()},
                        {"rect", ScreenRect(&sheet, sheet.rect())}};
  for (QWidget* child : sheet.findChildren<QWidget*>()) {
    if (child->objectName().isEmpty()) continue;
    nlohmann::json item = {{"rect", ScreenRect(child, child->rect())},
                           {"visible", child->isVisible()},
                           {"enabled", child->isEnabled()}};
    if (auto* label = qobject_cast<QLabel*>(child)) item["text"] = label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(child)) item["text"] = button->text().toStdString();
    if (auto* field = qobject_cast<QLineEdit*>(child)) {
      // The other fields by length only: passwords and the mailed code stay
      // out of the log.
      if (child->objectName() == QLatin1String("email")) item["text"] = field->text().toStdString();
      item["length"] = field->text().size();
      item["focus"] = field->hasFocus();
      item["readOnly"] = field->isReadOnly();
    }
    out["widgets"][child->objectName().toStdString()] = item;
  }
  return out;
}

}  // namespace

nlohmann::json AccountTestDump(const VexiHomeView* home) {
  nlohmann::json dump = nlohmann::json::object();
  if (home) {
    // Exposed: mapped and drawn, so a click at its rectangles reaches it.
    const QWindow* window = home->window()->windowHandle();
    dump["home"] = {{"loggedIn", home->loggedIn()},
                    {"exposed", home->isVisible() && window != nullptr && window->isExposed()},
                    {"account", ScreenRect(home, home->layout().rcAccount.toAlignedRect())}};
  }
  if (const LoginSheet* sheet = LoginSheet::current()) dump["sheet"] = SheetDump(*sheet);
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(top);
    if (!box || !box->isVisible()) continue;
    nlohmann::json alert = {{"text", box->text().toStdString()}};
    for (QAbstractButton* button : box->buttons()) {
      alert["buttons"][button->text().toStdString()] = ScreenRect(button, button->rect());
    }
    dump["alerts"].push_back(alert);
  }
  return dump;
}

}  // namespace kestov
