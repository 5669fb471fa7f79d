// The "允许接收文件" switch: whether a peer's file offers are taken or refused
// ("file:reject=disabled"). One setting, "AllowFileReceive" in the shared
// preferences, so that the GUI's windows and the host's menu switch the same
// thing; on when never set.
//
// Threads: free-threaded (the preferences store locks its file).
#pragma once

#include <string>

#include "platform/preferences_store.h"
#include "session/protocol/control_channel.h"

namespace kestov {

inline constexpr char kAllowFileReceiveKey[] = "AllowFileReceive";

// The switch as stored now (re-read: the other process may have changed it).
bool AllowReceiveFiles(IPreferencesStore& preferences);
// Stores the switch and logs "[filexfer] allow receive -> 1|0"; false when the
// preferences could not be written.
bool SetAllowReceiveFiles(IPreferencesStore& preferences, bool on, const SessionLogSink& log);
// The status line that says what the switch does now.
std::string ReceiveSwitchStatus(bool on);

}  // namespace kestov
