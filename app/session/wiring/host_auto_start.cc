#include "session/wiring/host_auto_start.h"

#include "shell/app_log.h"

namespace kestov {

bool HostAutoStart::ensure() {
  if (hooks_.hostRunning()) return false;
  const double now = hooks_.now();
  if (lastTry_ && now - *lastTry_ < kMinSecondsBetweenTries) return false;
  if (!hooks_.permitted()) return false;
  lastTry_ = now;
  AppLog("[远程协助] 被控端没在运行,自动开启(常驻菜单栏)");
  hooks_.launch();
  return true;
}

}  // namespace kestov
