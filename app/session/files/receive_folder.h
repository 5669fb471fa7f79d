// Where received files go: the folder the user chose ("ReceiveDirectory")
// when it is a writable folder, else the user's download folder as
// xdg-user-dir names it. Free-threaded.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestov {

// Environment lookups, injectable for tests.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup ProcessEnvironment();

// The XDG download folder: XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset), "$HOME/..." or an
// absolute path; otherwise (no entry, or the entry is the home folder itself,
// which xdg-user-dirs uses to switch a folder off) "$HOME/Downloads".
std::string DefaultDownloadFolder(const EnvironmentLookup& env = ProcessEnvironment());

// `chosen` when it is not empty, names an existing folder and that folder is
// writable by this user; otherwise DefaultDownloadFolder.
std::string ReceiveDirectory(const std::string& chosen, const EnvironmentLookup& env = ProcessEnvironment());

// The title of the receive-folder menu item: "接收文件保存到:<name>…" with the
// chosen folder's name when the choice is valid, else "下载(默认)".
std::string ReceiveDirectoryMenuTitle(const std::string& chosen);

// `path` with the home folder shortened to "~".
std::string TildePath(const std::string& path, const EnvironmentLookup& env = ProcessEnvironment());

}  // namespace kestov
