#include "app_paths.h"

#include <cstdlib>

namespace kestov {
namespace {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

// The XDG variable when it holds an absolute path, else $HOME/`fallback`.
std::string XdgDir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  return HomeDir() + "/" + fallback;
}

}  // namespace

std::string AppConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/" + kAppFolderName; }
std::string AppDataDir() { return XdgDir("XDG_DATA_HOME", ".local/share") + "/" + kAppFolderName; }
std::string AppStateDir() { return XdgDir("XDG_STATE_HOME", ".local/state") + "/" + kAppFolderName; }
std::string AppCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache") + "/" + kAppFolderName; }
std::string SystemdUserUnitDir() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/systemd/user"; }

}  // namespace kestov
