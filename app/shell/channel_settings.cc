#include "shell/channel_settings.h"

#include <algorithm>

#include "files/user_file.h"
#include "shell/app_log.h"
#include "shell/internal_config_file.h"

namespace kestov {
namespace {

std::string NonEmptyString(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string TrimWhitespace(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end + 1 - begin);
}

ChannelSettings::ChannelSettings(std::shared_ptr<IPreferencesStore> prefs,
                                 std::shared_ptr<ISecretStore> secrets)
    : prefs_(std::move(prefs)), secrets_(std::move(secrets)) {}

std::shared_ptr<IPreferencesStore> ChannelSettings::sharedPreferences() {
  static std::shared_ptr<IPreferencesStore> prefs =
      CreateJsonPreferencesStore(DefaultPreferencesPath());
  return prefs;
}

std::shared_ptr<ISecretStore> ChannelSettings::sharedSecrets() {
  static std::shared_ptr<ISecretStore> secrets = CreateDefaultSecretStore();
  return secrets;
}

ChannelSettings& ChannelSettings::shared() {
  static ChannelSettings* instance = [] {
    auto* settings = new ChannelSettings(sharedPreferences(), sharedSecrets());
    settings->loadFromInternalConfig();
    settings->load();
    std::string proxy = settings->proxyAddress();
    AppLogf("[config] 生效 signaling vhost=%s (%s) proxy=%s", settings->signalingVhost().c_str(),
            settings->vhostFromConfig() ? "来自 orvan_sdk_internal.json" : "来自 UI/内置默认值",
            proxy.empty() ? "<空>" : proxy.c_str());
    return settings;
  }();
  return *instance;
}

void ChannelSettings::loadFromInternalConfig(const std::string& path) {
  std::string file = path.empty() ? DefaultInternalConfigPath() : path;
  if (file.empty()) return;
  const std::optional<std::string> text = ReadUserFile(file);
  if (!text) return;
  ParsedConfig parsed = ParseInternalConfigText(*text);
  if (!parsed.object) {
    if (!parsed.error.empty())
      AppLogf("[config] orvan_sdk_internal.json 解析失败: %s", parsed.error.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto push = parsed.object->find("push");
  if (push != parsed.object->end() && push->is_object()) {
    if (std::string domain = NonEmptyString(*push, "domain"); !domain.empty()) {
      vhost_ = domain;
      vhost_from_config_ = true;
    }
    if (std::string key = NonEmptyString(*push, "key"); !key.empty()) {
      key_ = key;
      key_from_config_ = true;
    }
  }
  auto proxy = parsed.object->find("proxy");
  if (proxy != parsed.object->end() && proxy->is_object()) {
    if (std::string addr = NonEmptyString(*proxy, "addr"); !addr.empty()) proxy_address_ = addr;
  }
}

void ChannelSettings::load() {
  // A key an older version left in the clear preferences moves to the secret store.
  if (std::string clear = prefs_->stringValue(kPrefSignalingKey); !clear.empty()) {
    if (secrets_->setSecret(kPrefSignalingKey, clear)) prefs_->remove(kPrefSignalingKey);
  }
  std::optional<std::string> stored_key = secrets_->secret(kPrefSignalingKey);
  std::lock_guard<std::mutex> lock(mutex_);
  // The file gives defaults; what the user saved wins over them. A stored
  // vhost equal to the built-in one is no choice: earlier versions wrote it
  // with every save while no file named one.
  if (std::string v = prefs_->stringValue(kPrefSignalingVhost);
      !v.empty() && !(vhost_from_config_ && v == kDefaultSignalingVhost)) {
    vhost_ = v;
    vhost_from_config_ = false;
  }
  if (stored_key && !stored_key->empty()) {
    key_ = *stored_key;
    key_from_config_ = false;
  }
  if (std::string v = prefs_->stringValue(kPrefChannelId); !v.empty()) channel_id_ = v;
  if (auto v = prefs_->value(kPrefUserId); v && v->is_string()) user_id_ = v->get<std::string>();
  if (auto v = prefs_->value(kPrefIsController); v && v->is_boolean()) is_controller_ = v->get<bool>();
}

void ChannelSettings::save() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string vhost = vhost_, key = key_, channel = channel_id_, user = user_id_;
  bool vhost_from_config = vhost_from_config_, key_from_config = key_from_config_;
  bool controller = is_controller_;
  lock.unlock();
  if (vhost_from_config)
    prefs_->remove(kPrefSignalingVhost);
  else
    prefs_->setValue(kPrefSignalingVhost, vhost);
  if (key_from_config || key.empty())
    secrets_->removeSecret(kPrefSignalingKey);
  else
    secrets_->setSecret(kPrefSignalingKey, key);
  prefs_->setValue(kPrefChannelId, channel);
  prefs_->setValue(kPrefUserId, user);
  prefs_->setValue(kPrefIsController, controller);
}

#define KESTOV_LOCKED_GETTER(type, name, member) \
  type ChannelSettings::name() const {           \
    std::lock_guard<std::mutex> lock(mutex_);    \
    return member;                               \
  }
#define KESTOV_LOCKED_SETTER(type, name, member)   \
  void ChannelSettings::name(const type& value) { \
    std::lock_guard<std::mutex> lock(mutex_);     \
    member = value;                               \
  }
KESTOV_LOCKED_GETTER(std::string, signalingVhost, vhost_)
KESTOV_LOCKED_GETTER(std::string, signalingKey, key_)
KESTOV_LOCKED_GETTER(std::string, channelId, channel_id_)
KESTOV_LOCKED_SETTER(std::string, setChannelId, channel_id_)
KESTOV_LOCKED_GETTER(std::string, userId, user_id_)
KESTOV_LOCKED_SETTER(std::string, setUserId, user_id_)
KESTOV_LOCKED_GETTER(bool, isController, is_controller_)
KESTOV_LOCKED_SETTER(bool, setIsController, is_controller_)
KESTOV_LOCKED_GETTER(std::string, proxyAddress, proxy_address_)
KESTOV_LOCKED_SETTER(std::string, setProxyAddress, proxy_address_)
KESTOV_LOCKED_GETTER(bool, vhostFromConfig, vhost_from_config_)
KESTOV_LOCKED_GETTER(bool, keyFromConfig, key_from_config_)
#undef KESTOV_LOCKED_GETTER
#undef KESTOV_LOCKED_SETTER

// A value other than the one in effect is the user's: save() keeps it, and
// it wins over the file from then on. The file's own value set again stays
// the file's (not stored, so a later change of the file shows).
void ChannelSettings::setSignalingVhost(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (value == vhost_) return;
  vhost_ = value;
  vhost_from_config_ = false;
}

void ChannelSettings::setSignalingKey(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (value == key_) return;
  key_ = value;
  key_from_config_ = false;
}

std::map<std::string, std::string> ChannelSettings::stringMap(const char* key) const {
  std::map<std::string, std::string> out;
  auto stored = prefs_->value(key);
  if (!stored || !stored->is_object()) return out;
  for (auto& [id, name] : stored->items())
    if (name.is_string() && !name.get<std::string>().empty()) out[id] = name.get<std::string>();
  return out;
}

std::map<std::string, std::string> ChannelSettings::deviceNames() const {
  auto names = stringMap(kPrefDeviceNames);
  for (auto& [id, alias] : stringMap(kPrefDeviceAliases)) names[id] = alias;
  return names;
}

std::optional<std::string> ChannelSettings::aliasForDevice(const std::string& deviceId) const {
  if (deviceId.empty()) return std::nullopt;
  auto aliases = stringMap(kPrefDeviceAliases);
  auto it = aliases.find(deviceId);
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

void ChannelSettings::setAlias(const std::string& alias, const std::string& deviceId) {
  if (deviceId.empty()) return;
  auto stored = prefs_->value(kPrefDeviceAliases);
  nlohmann::json aliases = stored && stored->is_object() ? *stored : nlohmann::json::object();
  std::string trimmed = TrimWhitespace(alias);
  if (trimmed.empty())
    aliases.erase(deviceId);
  else
    aliases[deviceId] = trimmed;
  prefs_->setValue(kPrefDeviceAliases, aliases);
}

void ChannelSettings::rememberDeviceNames(const std::map<std::string, std::string>& names) {
  if (names.empty()) return;
  auto stored = prefs_->value(kPrefDeviceNames);
  nlohmann::json before = stored && stored->is_object() ? *stored : nlohmann::json::object();
  nlohmann::json after = before;
  for (auto& [id, name] : names) after[id] = name;
  if (after != before) prefs_->setValue(kPrefDeviceNames, after);
}

std::vector<std::string> ChannelSettings::recentChannelIds() const {
  std::vector<std::string> ids;
  auto stored = prefs_->value(kPrefRecentChannelIds);
  if (!stored || !stored->is_array()) return ids;
  for (auto& element : *stored) {
    if (ids.size() >= kRecentChannelIdsKept) break;
    if (element.is_string() && !element.get<std::string>().empty())
      ids.push_back(element.get<std::string>());
  }
  return ids;
}

void ChannelSettings::writeRecent(const std::vector<std::string>& ids) {
  prefs_->setValue(kPrefRecentChannelIds, ids);
}

void ChannelSettings::addRecentChannelId(const std::string& id) {
  std::string trimmed = TrimWhitespace(id);
  if (trimmed.empty()) return;
  auto ids = recentChannelIds();
  ids.erase(std::remove(ids.begin(), ids.end(), trimmed), ids.end());
  ids.insert(ids.begin(), trimmed);
  if (ids.size() > kRecentChannelIdsKept) ids.resize(kRecentChannelIdsKept);
  writeRecent(ids);
}

void ChannelSettings::removeRecentChannelId(const std::string& id) {
  auto ids = recentChannelIds();
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  writeRecent(ids);
}

}  // namespace kestov
