// The values the application needs to reach a signaling channel and to label
// devices: vhost and signing key for local tokens, last channel and user id,
// role, proxy entrance, device names and aliases, recent device ids. Initial
// values come from the internal configuration file and the shared
// preferences; changes go back to the preferences. The file's vhost and key
// are defaults: a vhost or key the user saved wins over them (and the file's
// own values are never written to the preferences). The signing key lives in
// the secret store only and is never logged. Free-threaded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/preferences_store.h"
#include "platform/secret_store.h"

namespace kestov {

inline constexpr const char* kDefaultSignalingVhost = "kestovvexi.orvan.net";
inline constexpr const char* kDefaultChannelId = "vexicontroltest";
inline constexpr size_t kRecentChannelIdsKept = 10;

inline constexpr const char* kPrefSignalingVhost = "VexiCapture.signalingVhost";
inline constexpr const char* kPrefSignalingKey = "VexiCapture.signalingKey";  // secret store
inline constexpr const char* kPrefChannelId = "VexiCapture.channelId";
inline constexpr const char* kPrefUserId = "VexiCapture.userId";
inline constexpr const char* kPrefIsController = "VexiCapture.isController";
inline constexpr const char* kPrefDeviceNames = "VexiCapture.deviceNames";
inline constexpr const char* kPrefDeviceAliases = "VexiCapture.deviceAliases";
inline constexpr const char* kPrefRecentChannelIds = "VexiCapture.recentChannelIds";

class ChannelSettings {
 public:
  // Defaults only; call loadFromInternalConfig() and load() to fill it (shared() does).
  ChannelSettings(std::shared_ptr<IPreferencesStore> prefs, std::shared_ptr<ISecretStore> secrets);

  // The process-wide instance on the shared preferences and the default
  // secret store, created and loaded on first use.
  static ChannelSettings& shared();
  static std::shared_ptr<IPreferencesStore> sharedPreferences();
  static std::shared_ptr<ISecretStore> sharedSecrets();

  // Applies the "push" (domain, key) and "proxy" (addr) sections of the file
  // at `path` (empty: DefaultInternalConfigPath()).
  void loadFromInternalConfig(const std::string& path = {});
  void load();
  void save();

  std::string signalingVhost() const;
  void setSignalingVhost(const std::string& value);
  // Empty when no key is configured: then no local token can be made.
  std::string signalingKey() const;
  void setSignalingKey(const std::string& value);
  std::string channelId() const;
  void setChannelId(const std::string& value);
  std::string userId() const;
  void setUserId(const std::string& value);
  bool isController() const;
  void setIsController(const bool& value);
  std::string proxyAddress() const;
  void setProxyAddress(const std::string& value);
  // The value in effect is the file's (not one the user saved).
  bool vhostFromConfig() const;
  bool keyFromConfig() const;

  std::map<std::string, std::string> deviceNames() const;
  std::optional<std::string> aliasForDevice(const std::string& deviceId) const;
  void setAlias(const std::string& alias, const std::string& deviceId);
  void rememberDeviceNames(const std::map<std::string, std::string>& names);
  std::vector<std::string> recentChannelIds() const;
  void addRecentChannelId(const std::string& id);
  void removeRecentChannelId(const std::string& id);

 private:
  std::map<std::string, std::string> stringMap(const char* key) const;
  void writeRecent(const std::vector<std::string>& ids);

  const std::shared_ptr<IPreferencesStore> prefs_;
  const std::shared_ptr<ISecretStore> secrets_;
  mutable std::mutex mutex_;
  std::string vhost_ = kDefaultSignalingVhost;
  std::string key_;
  std::string channel_id_ = kDefaultChannelId;
  std::string user_id_;
  bool is_controller_ = true;
  std::string proxy_address_;
  bool vhost_from_config_ = false;
  bool key_from_config_ = false;
};

// White space and new lines trimmed from both ends.
std::string TrimWhitespace(const std::string& text);

}  // namespace kestov
