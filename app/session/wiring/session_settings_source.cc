#include "session/wiring/session_settings_source.h"

#include "shell/app_log.h"
#include "shell/channel_settings.h"
#include "shell/internal_config_file.h"
#include "shell/log_file_set.h"

namespace kestov {

SessionSettings LoadSessionSettings() {
  SessionSettings settings;
  ChannelSettings& channel = ChannelSettings::shared();
  settings.signalingVhost = channel.signalingVhost();
  settings.signalingKey = channel.signalingKey();
  settings.logPath = VexiLogDirectory();
  if (auto section = InternalConfigSection("signaling")) {
    auto url = section->find("url");
    if (url != section->end() && url->is_string()) settings.signalingUrl = url->get<std::string>();
  }
  if (settings.signalingUrl.empty()) AppLog("[config] 没有配置信令地址 (orvan_sdk_internal.json 的 signaling.url)");
  return settings;
}

}  // namespace kestov
