#include "app_paths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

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
std::string SystemdUserUnitDir() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/systemd/user"; }

bool MakeUserOnlyDirs(const std::string& path) {
  if (path.empty()) return false;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kestov
