#include "download_progress.h"

#include <algorithm>

#include "format_text.h"
#include "files/user_file.h"
#include "update_files.h"
#include "update_state.h"
#include "wire/json_limits.h"

namespace kestov {
namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

}  // namespace

std::optional<std::string> DownloadProgressText(const std::string& stateDir) {
  const std::optional<std::string> text = ReadUserFile(JoinPath(stateDir, kProgressFileName));
  if (!text) return std::nullopt;
  const nlohmann::json progress = orvan::wire::ParseJsonBounded(*text);
  if (!progress.is_object()) return std::nullopt;
  if (!UpdateLock::HeldElsewhere(stateDir)) return std::nullopt;  // no check runs: a stale file

  const auto part = progress.find("part");
  const int64_t have =
      part != progress.end() && part->is_string() ? std::max<int64_t>(FileSize(part->get<std::string>()), 0) : 0;
  const auto sizeIt = progress.find("size");
  const int64_t size = sizeIt != progress.end() && sizeIt->is_number() ? sizeIt->get<int64_t>() : 0;
  const int percent = size < 1 ? 0 : static_cast<int>(std::min<int64_t>(have * 100 / size, 100));
  const auto version = progress.find("version");
  const std::string versionText = version != progress.end() && version->is_string() ? version->get<std::string>() : "";
  return FormatText("正在下载新版本 %s(已下载 %d%%,%.1f / %.1f MB)", versionText.c_str(), percent,
                    static_cast<double>(have) / kBytesPerMegabyte, static_cast<double>(size) / kBytesPerMegabyte);
}

}  // namespace kestov
