// Applications as the desktop describes them: .desktop files (the group
// "Desktop Entry"), their Exec line split into arguments by its own quoting
// rules with the field codes dropped, and their lookup by a window's
// WM_CLASS. Pure functions over files, free-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestov {

struct DesktopEntry {
  std::string path;  // the .desktop file
  std::string name;
  std::string exec;  // the raw Exec value (unescaped)
  std::string icon;
  std::string startupWmClass;
  bool hidden = false;  // NoDisplay or Hidden
};

// Parses the text of a .desktop file; nothing unless it is an application
// ("Type=Application") with a name and an Exec line.
std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text, const std::string& path);
std::optional<DesktopEntry> ReadDesktopEntry(const std::string& path);

// The argument list of an Exec value: arguments split at unquoted spaces,
// double quotes with \" \` \$ \\ inside them, field codes (%f %F %u %U %i %c
// %k and the deprecated ones) dropped, "%%" kept as "%". Nothing for an
// unterminated quote or an empty command.
std::optional<std::vector<std::string>> SplitExec(std::string_view exec);

// The applications folders to search: $XDG_DATA_HOME/applications, then each
// of $XDG_DATA_DIRS (/usr/local/share:/usr/share by default) + /applications.
std::vector<std::string> ApplicationFolders();
// The entry whose StartupWMClass equals `wmClass` (case-insensitive), else
// whose file name without ".desktop" does; of the instance name first, then
// the class.
std::optional<DesktopEntry> FindEntryForWindow(const std::vector<std::string>& folders, const std::string& instance,
                                               const std::string& wmClass);

}  // namespace kestov
