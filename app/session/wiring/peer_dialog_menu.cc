#include "session/wiring/peer_dialog_menu.h"

#include <QAction>
#include <QMenu>

#include "session/dialogs/remote_dialogs.h"

namespace kestov {

void AddPeerDialogItemsToMenu(QMenu& menu, RemoteDialogs& dialogs) {
  menu.addSeparator();
  for (const RemoteDialogs::MenuEntry& entry : dialogs.menuEntries()) {
    if (entry.buttons.empty()) {
      QAction* line = menu.addAction(QString::fromStdString(entry.title));
      line->setEnabled(entry.enabled);
      continue;
    }
    QMenu* buttons = menu.addMenu(QString::fromStdString(entry.title));
    for (const RemoteDialogs::MenuButton& button : entry.buttons) {
      QAction* press = buttons->addAction(QString::fromStdString(button.title));
      QObject::connect(press, &QAction::triggered, &menu,
                       [&dialogs, action = button.action] { dialogs.act(action); });
    }
  }
}

}  // namespace kestov
