#include "update_config.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "files/user_file.h"
#include "internal/internal_config.h"
#include "update_log.h"

#ifndef KESTOV_APP_VERSION
#define KESTOV_APP_VERSION "0.0.0"
#endif

namespace kestov {
namespace {

constexpr char kDefaultManifestUrl[] = "https://update.kestovvexi.orvan.com/update/stable.json";
constexpr char kDefaultChannel[] = "stable";
constexpr char kDefaultPlatform[] = "linux";
// The public half of the key the update server signs its manifests with.
constexpr char kBuiltInPublicKeyHex[] = "21de68d541c0ed3f212f0a68d43fd8bcb92e36b8a892035e48e6fe76b0f77957";
constexpr char kStateFolder[] = "KestovVexi/Updates";
constexpr char kInternalConfigVariable[] = "VEXICAP_SDK_INTERNAL_CONFIG";

std::string DefaultStateDir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::string(data) + "/" + kStateFolder;
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/" + kStateFolder;
}

void OverrideString(const nlohmann::json& section, const char* key, std::string* value) {
  const auto it = section.find(key);
  if (it != section.end() && it->is_string() && !it->get<std::string>().empty()) *value = it->get<std::string>();
}

std::optional<bool> BooleanReading(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "yes" || text == "1") return true;
  if (text == "false" || text == "no" || text == "0") return false;
  return std::nullopt;
}

}  // namespace

const char* ApplicationVersion() { return KESTOV_APP_VERSION; }

VexiUpdateConfig ConfigFromSection(const nlohmann::json* section) {
  VexiUpdateConfig config;
  config.manifest = kDefaultManifestUrl;
  config.channel = kDefaultChannel;
  config.currentVersion = ApplicationVersion()[0] != '\0' ? ApplicationVersion() : "0.0.0";
  config.platform = kDefaultPlatform;
  config.stateDir = DefaultStateDir();
  config.publicKeyHex = kBuiltInPublicKeyHex;
  if (section == nullptr || !section->is_object()) return config;
  OverrideString(*section, "manifest_url", &config.manifest);
  OverrideString(*section, "channel", &config.channel);
  OverrideString(*section, "current_version", &config.currentVersion);
  OverrideString(*section, "platform", &config.platform);
  OverrideString(*section, "public_key", &config.publicKeyHex);
  if (const auto it = section->find("no_install"); it != section->end()) {
    if (const std::optional<bool> reading = BooleanReading(*it)) config.noInstall = *reading;
  }
  return config;
}

VexiUpdateConfig LoadConfig() {
  orvan::internal::InternalConfig& internal = orvan::internal::InternalConfig::instance();
  nlohmann::json root = nlohmann::json::object();
  // The update-check mode runs before the application hands its configuration
  // file to the SDK: the variable that names the file counts first.
  const char* named = std::getenv(kInternalConfigVariable);
  const std::string path = named != nullptr && named[0] != '\0' ? std::string(named) : internal.configPath();
  if (!path.empty()) {
    if (const std::optional<std::string> text = ReadUserFile(path)) {
      root = orvan::internal::ParseLenient(*text, path);
    }
  }
  const nlohmann::json* section = nullptr;
  if (root.is_object()) {
    const auto it = root.find(kUpdateConfigSection);
    if (it != root.end() && it->is_object()) section = &*it;
  }
  VexiUpdateConfig config = ConfigFromSection(section);
  config.caFile = internal.getString("http", "ca_file").value_or("");
  if (section != nullptr) {
    UpdateLog("[update] 使用联调覆盖(orvan_sdk_internal.json update 段): 清单=" + config.manifest +
              " 渠道=" + config.channel + " 当前版本=" + config.currentVersion +
              (config.noInstall ? " 不安装" : ""));
  }
  return config;
}

}  // namespace kestov
