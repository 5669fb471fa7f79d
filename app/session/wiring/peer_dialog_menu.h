// The control window's More menu entries for the host's system dialogs
// (addPeerDialogItemsToMenu): a separator, then one entry per dialog with
// its buttons as a submenu (a pick sends the press), or a disabled line that
// says why there is none.
// Threads: the Qt main thread.
#pragma once

class QMenu;

namespace kestov {

class RemoteDialogs;

// `dialogs` outlives the menu's actions (the window owns both).
void AddPeerDialogItemsToMenu(QMenu& menu, RemoteDialogs& dialogs);

}  // namespace kestov
