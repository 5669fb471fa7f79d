#include "session/wiring/host_display.h"

#include <cstdio>
#include <cstdlib>

#include "session/host/virtual_display_manager.h"

namespace kestov {

bool PrepareHostDisplay() {
  VirtualDisplayManager& display = VirtualDisplayManager::shared();
  if (!display.ensureDisplay()) {
    std::fprintf(stderr, "[host] 没有可用的显示,也起不了虚拟显示 (Xvfb)\n");
    return false;
  }
  if (!display.displayName().empty())
    std::fprintf(stderr, "[host] 没有显示,用虚拟显示 %s\n", display.displayName().c_str());
  return true;
}

}  // namespace kestov
