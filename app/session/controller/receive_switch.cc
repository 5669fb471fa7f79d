#include "session/controller/receive_switch.h"

namespace kestov {

bool AllowReceiveFiles(IPreferencesStore& preferences) {
  preferences.synchronize();
  return preferences.boolValue(kAllowFileReceiveKey, true);
}

bool SetAllowReceiveFiles(IPreferencesStore& preferences, bool on, const SessionLogSink& log) {
  const bool stored = preferences.setValue(kAllowFileReceiveKey, on);
  if (log) log(std::string("[filexfer] allow receive -> ") + (on ? "1" : "0") + (stored ? "" : " (写不进偏好设置)"));
  return stored;
}

std::string ReceiveSwitchStatus(bool on) {
  return on ? "已允许接收文件" : "已关闭接收文件:对方发来的文件会被拒收";
}

}  // namespace kestov
