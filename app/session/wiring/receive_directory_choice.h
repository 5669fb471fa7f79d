// The folder for received files as the user chooses it: the "ReceiveDirectory"
// preference (shared by the GUI and the host), its menu title, and the
// chooser with its "恢复默认(下载)" check box.
//
// Threads: main thread only.
#pragma once

#include <string>

#include "platform/preferences_store.h"

class QWidget;

namespace kestov {

inline constexpr char kReceiveDirectoryKey[] = "ReceiveDirectory";

// The stored choice ("" when none).
std::string StoredReceiveDirectory(IPreferencesStore& preferences);
// Where the next received file goes: the choice when usable, else the
// download folder.
std::string CurrentReceiveDirectory(IPreferencesStore& preferences);
// Shows the folder chooser (not modal); the choice is stored when the folder
// is writable, an alert says so when not, and the check box resets to the
// download folder even when the chooser is cancelled.
void ChooseReceiveDirectoryWithDialog(IPreferencesStore& preferences, QWidget* parent);

}  // namespace kestov
