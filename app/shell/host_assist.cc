#include "shell/host_assist.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "shell/app_log.h"

namespace kestov {
namespace {

constexpr size_t kDeviceCodeLength = 9;
constexpr size_t kShortenFrom = 17;
constexpr int64_t kSendFileRequestLifeSeconds = 60;

std::string StringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool AllDigits(const std::string& text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool IsDeviceCode(const std::string& code) {
  return code.size() == kDeviceCodeLength && AllDigits(code);
}

bool PublishedPidAlive(const nlohmann::json& pid, bool excludeSelf) {
  if (!pid.is_number_integer()) return false;
  long long value = pid.get<long long>();
  if (value <= 0 || (excludeSelf && value == getpid()) || value > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(value), 0) == 0 || errno == EPERM;
}

HostAssist::HostAssist(std::shared_ptr<IPreferencesStore> prefs,
                       std::shared_ptr<ISecretStore> secrets, ICrossProcessNotifier* notifier)
    : prefs_(std::move(prefs)), secrets_(std::move(secrets)), notifier_(notifier) {}

void HostAssist::publishHostState(const HostState& state) {
  HostState published = state;
  published.pid = getpid();
  if (last_published_ && *last_published_ == published) return;
  last_published_ = published;
  if (published.pin.empty())
    secrets_->removeSecret(kHostPinSecret);
  else
    secrets_->setSecret(kHostPinSecret, published.pin);
  prefs_->setValue(kHostStateKey, {{"pid", published.pid},
                                   {"code", published.code},
                                   {"online", published.online},
                                   {"controlled", published.controlled},
                                   {"account", published.account}});
  if (notifier_) notifier_->post(kNotifyHostStateChanged);
}

std::optional<HostState> HostAssist::runningHostState() {
  prefs_->synchronize();
  auto stored = prefs_->value(kHostStateKey);
  if (!stored || !stored->is_object() || !PublishedPidAlive((*stored)["pid"], true)) return std::nullopt;
  HostState state;
  state.pid = (*stored)["pid"].get<int>();
  state.code = StringMember(*stored, "code");
  state.online = BoolMember(*stored, "online");
  state.controlled = BoolMember(*stored, "controlled");
  state.account = StringMember(*stored, "account");
  state.pin = secrets_->secret(kHostPinSecret).value_or("");
  return state;
}

void HostAssist::requestPinRefresh() {
  if (notifier_) notifier_->post(kNotifyRefreshPin);
}

void HostAssist::requestHostSendFile(const std::string& path) {
  prefs_->setValue(kHostSendFileRequestKey, {{"path", path}, {"at", static_cast<int64_t>(std::time(nullptr))}});
  if (notifier_) notifier_->post(kNotifyHostSendFile);
}

void HostAssist::requestHostDisconnect() {
  if (notifier_) notifier_->post(kNotifyHostDisconnect);
}

std::optional<std::string> HostAssist::takeSendFileRequest() {
  prefs_->synchronize();
  auto stored = prefs_->value(kHostSendFileRequestKey);
  if (!stored) return std::nullopt;
  prefs_->remove(kHostSendFileRequestKey);
  if (!stored->is_object()) return std::nullopt;
  auto at = stored->find("at");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (at == stored->end() || !at->is_number_integer() || now - at->get<int64_t>() > kSendFileRequestLifeSeconds ||
      at->get<int64_t>() > now + kSendFileRequestLifeSeconds) {
    return std::nullopt;
  }
  const std::string path = StringMember(*stored, "path");
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> HostAssist::resolveDeviceCode(const std::string& installId,
                                                         const std::string& vhost,
                                                         const CodeClaim& claim) {
  if (installId.empty()) return std::nullopt;
  std::string key = kDeviceCodeKeyPrefix + vhost;
  std::string prefix = installId + ":";
  std::string stored = prefs_->stringValue(key);
  if (stored.compare(0, prefix.size(), prefix) == 0 && IsDeviceCode(stored.substr(prefix.size())))
    return stored.substr(prefix.size());
  long status = 0;
  std::string error_key;
  std::optional<std::string> claimed = claim ? claim(installId, &status, &error_key) : std::nullopt;
  if (claimed && IsDeviceCode(*claimed)) {
    prefs_->setValue(key, prefix + *claimed);
    return claimed;
  }
  AppLogf("[设备码] 申请失败: %ld %s", status, error_key.c_str());
  return std::nullopt;
}

std::string HostAssist::displayCode(const std::string& code) {
  if (code.empty()) return {};
  if (AllDigits(code)) {
    std::string out;
    for (size_t i = 0; i < code.size(); ++i) {
      if (i > 0 && i % 3 == 0) out.push_back(' ');
      out.push_back(code[i]);
    }
    return out;
  }
  if (code.size() >= kShortenFrom) return code.substr(0, 8) + "…" + code.substr(code.size() - 4);
  return code;
}

}  // namespace kestov
