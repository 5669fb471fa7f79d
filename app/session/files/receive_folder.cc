#include "session/files/receive_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kestov {
namespace {

constexpr char kUserDirsFile[] = "/user-dirs.dirs";
constexpr char kDownloadKey[] = "XDG_DOWNLOAD_DIR=";
constexpr char kHomeVariable[] = "$HOME";

bool IsWritableFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folder of one "XDG_DOWNLOAD_DIR=..." line, as xdg-user-dir reads it:
// a quoted value that starts with "$HOME" or "/" (no other variables).
std::optional<std::string> DownloadEntry(const std::string& line, const std::string& home) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line.compare(start, sizeof(kDownloadKey) - 1, kDownloadKey) != 0) {
    return std::nullopt;
  }
  std::string value = line.substr(start + sizeof(kDownloadKey) - 1);
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  const size_t close = value.find('"', 1);
  if (close == std::string::npos) return std::nullopt;
  value = value.substr(1, close - 1);
  if (value.rfind(kHomeVariable, 0) == 0) {
    const std::string rest = value.substr(sizeof(kHomeVariable) - 1);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return home + rest;
  }
  if (!value.empty() && value.front() == '/') return value;
  return std::nullopt;
}

}  // namespace

EnvironmentLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string DefaultDownloadFolder(const EnvironmentLookup& env) {
  const std::string home = WithoutTrailingSlashes(env("HOME").value_or("/"));
  std::string config = env("XDG_CONFIG_HOME").value_or("");
  if (config.empty() || config.front() != '/') config = home + "/.config";
  std::ifstream in(config + kUserDirsFile);
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    if (auto entry = DownloadEntry(line, home)) found = entry;
  }
  if (found) {
    const std::string folder = WithoutTrailingSlashes(*found);
    if (folder != home) return folder;
  }
  return home == "/" ? "/Downloads" : home + "/Downloads";
}

std::string ReceiveDirectory(const std::string& chosen, const EnvironmentLookup& env) {
  if (IsWritableFolder(chosen)) return WithoutTrailingSlashes(chosen);
  return DefaultDownloadFolder(env);
}

std::string ReceiveDirectoryMenuTitle(const std::string& chosen) {
  if (!IsWritableFolder(chosen)) return "接收文件保存到:下载(默认)…";
  const std::string folder = WithoutTrailingSlashes(chosen);
  const size_t slash = folder.find_last_of('/');
  const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  return "接收文件保存到:" + (name.empty() ? folder : name) + "…";
}

std::string TildePath(const std::string& path, const EnvironmentLookup& env) {
  const std::string home = WithoutTrailingSlashes(env("HOME").value_or(""));
  if (home.empty() || home == "/") return path;
  if (path == home) return "~";
  if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/') {
    return "~" + path.substr(home.size());
  }
  return path;
}

}  // namespace kestov
