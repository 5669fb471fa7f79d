// The progress of a download that a check in any process is running, as the
// user interface shows it.
#pragma once

#include <optional>
#include <string>

namespace kestov {

// "正在下载新版本 V(已下载 P%,H / S MB)" while a check of `stateDir` downloads;
// std::nullopt when none does (a progress file left by a dead process included).
std::optional<std::string> DownloadProgressText(const std::string& stateDir);

}  // namespace kestov
