// Where the application keeps its files: the XDG folders of the user, each with
// a "KestovVexi" folder of ours. Free-threaded; reads the environment on every
// call so that tests can point it elsewhere.
#pragma once

#include <string>

namespace kestov {

inline constexpr const char* kAppFolderName = "KestovVexi";

// $XDG_CONFIG_HOME/KestovVexi (default ~/.config/KestovVexi): preferences.
std::string AppConfigDir();
// $XDG_DATA_HOME/KestovVexi (default ~/.local/share/KestovVexi): the host lock
// and other files of the application's own.
std::string AppDataDir();
// $XDG_STATE_HOME/KestovVexi (default ~/.local/state/KestovVexi): log files.
std::string AppStateDir();
// $XDG_CACHE_HOME/KestovVexi (default ~/.cache/KestovVexi): files that can be
// fetched again (device covers).
std::string AppCacheDir();
// $XDG_CONFIG_HOME/systemd/user (default ~/.config/systemd/user).
std::string SystemdUserUnitDir();

}  // namespace kestov
