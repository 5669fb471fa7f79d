// The host's dock as the controller sees it: the favourites (.desktop files
// of a configured list, in its order), a separator, then the other running
// applications, one entry per application. A running window is matched to
// its .desktop entry by WM_CLASS (StartupWMClass, else the file name); one
// without an entry is listed by its executable (it can be raised, not
// started). Icons are 64 by 64 PNG: the window's _NET_WM_ICON, else the
// entry's Icon (a file, or a PNG of the hicolor theme or pixmaps).
// Threads: read() on any one thread at a time (the dock's background work).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "session/dock/desktop_entry.h"
#include "session/dock/dock_messages.h"
#include "session/dock/x11_app_windows.h"

namespace kestov {

struct DockSnapshot {
  std::vector<DockEntry> entries;
  // Per entry: a window of the running application (0: none).
  std::vector<unsigned long> windows;
  // Per entry: how to start it (empty: it cannot be started).
  std::vector<std::vector<std::string>> commands;
  // Why there is no list ("nodock": the display cannot be read); empty on success.
  std::string error;
};

class HostDockReader {
 public:
  // `windows` outlives the reader.
  HostDockReader(X11AppWindows& windows, std::vector<std::string> favourites, std::vector<std::string> folders);

  // The entries, with icons except for the paths in `skipIcons`.
  DockSnapshot read(const std::set<std::string>& skipIcons);

 private:
  X11AppWindows& windows_;
  const std::vector<std::string> favourites_;
  const std::vector<std::string> folders_;
};

// base64 of a 64 by 64 PNG of ARGB pixels (scaled, aspect kept, centred);
// empty when there is nothing to draw.
std::string DockIconFromArgb(int width, int height, const std::vector<uint32_t>& argb);
// The same from an icon name or file of a .desktop entry.
std::string DockIconFromName(const std::string& icon);

}  // namespace kestov
