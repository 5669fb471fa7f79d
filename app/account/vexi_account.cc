#include "account/vexi_account.h"

#include "account/account_log.h"
#include "wire/base64.h"

namespace kestov {
namespace {

constexpr char kPrefix[] = "/vexi/v1";

VexiAccountResult InvalidDevice() { return VexiAccountResult::Failure(400, "vexi_invalid_device"); }

}  // namespace

bool IsValidDeviceId(const std::string& id) {
  if (id.empty() || id.size() > kMaxDeviceIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

VexiAccount::VexiAccount(std::shared_ptr<AccountSessionStore> store) : store_(std::move(store)) {}

VexiAccount& VexiAccount::shared() {
  static VexiAccount* instance =
      new VexiAccount(std::make_shared<AccountSessionStore>(DefaultAccountStoreParts()));
  return *instance;
}

void VexiAccount::configure(const std::string& baseUrl, const std::string& vhost,
                            const std::string& clientDeviceId, const std::string& caFile) {
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  {
    std::lock_guard<std::mutex> lock(lock_);
    endpoint_.baseUrl = base;
    endpoint_.caFile = caFile;
    vhost_ = vhost;
    client_device_id_ = clientDeviceId;
  }
  store_->reloadFromStore();
}

std::string VexiAccount::baseUrl() const {
  std::lock_guard<std::mutex> lock(lock_);
  return endpoint_.baseUrl;
}
std::string VexiAccount::vhost() const {
  std::lock_guard<std::mutex> lock(lock_);
  return vhost_;
}
std::string VexiAccount::clientDeviceId() const {
  std::lock_guard<std::mutex> lock(lock_);
  return client_device_id_;
}
std::string VexiAccount::caFile() const {
  std::lock_guard<std::mutex> lock(lock_);
  return endpoint_.caFile;
}

VexiAccountResult VexiAccount::request(const std::string& method, const std::string& path,
                                       const std::string& bearer, const nlohmann::json* body,
                                       nlohmann::json* out) {
  AccountEndpoint endpoint;
  {
    std::lock_guard<std::mutex> lock(lock_);
    endpoint = endpoint_;
  }
  return AccountRequest(endpoint, method, path, bearer, body, out);
}

VexiAccountResult VexiAccount::TakeValue(VexiAccountResult result, const nlohmann::json& answer,
                                         const char* key) {
  if (!result.ok) return result;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string() || it->get<std::string>().empty())
    return VexiAccountResult::Failure(result.status, "unexpected");
  result.value = it->get<std::string>();
  return result;
}

VexiAccountResult VexiAccount::openCall(const std::string& path, const nlohmann::json& body, bool adopt,
                                        nlohmann::json* out) {
  nlohmann::json answer;
  VexiAccountResult result = request("POST", path, "", &body, &answer);
  if (adopt && result.ok && !store_->adoptTokens(answer)) result = VexiAccountResult::Failure(result.status, "unexpected");
  if (out) *out = std::move(answer);
  return result;
}

VexiAccountResult VexiAccount::refreshLocked() {
  const nlohmann::json body = {{"refreshToken", store_->refreshToken()}};
  VexiAccountResult result = openCall(std::string(kPrefix) + "/auth/refresh", body, true, nullptr);
  if (!result.ok && result.code == "vexi_session_invalid") {
    AccountLog("[账号] 登录已失效,退出登录");
    store_->clearSession();
  }
  return result;
}

VexiAccountResult VexiAccount::authedCall(const std::string& method, const std::string& path,
                                          const nlohmann::json* body, nlohmann::json* out) {
  if (out) *out = nlohmann::json();
  for (int pass = 0;; ++pass) {
    store_->lockStore();
    store_->reloadFromStore();
    if (!store_->loggedIn()) {
      store_->unlockStore();
      return VexiAccountResult::Failure(401, "vexi_session_invalid");
    }
    if (store_->needsRefresh()) {
      VexiAccountResult refreshed = refreshLocked();
      if (!refreshed.ok) {
        store_->unlockStore();
        return refreshed;
      }
    }
    const std::string token = store_->accessToken();
    store_->unlockStore();

    VexiAccountResult result = request(method, path, token, body, out);
    if (result.ok || result.code != "vexi_token_invalid") return result;
    // Forget the rejected token unless another process has replaced it
    // meanwhile; the next pass refreshes or takes the replacement.
    store_->invalidateAccessToken(token);
    if (pass == 1) return result;
  }
}

std::optional<std::string> VexiAccount::freshAccessToken() {
  store_->lockStore();
  store_->reloadFromStore();
  std::string token;
  if (store_->loggedIn()) {
    bool usable = true;
    if (store_->needsRefresh()) usable = refreshLocked().ok;
    if (usable) token = store_->accessToken();
  }
  store_->unlockStore();
  if (token.empty()) return std::nullopt;
  return token;
}

VexiAccountResult VexiAccount::sendCode(const std::string& email, const std::string& purpose) {
  return openCall(std::string(kPrefix) + "/auth/code", {{"vhost", vhost()}, {"email", email}, {"purpose", purpose}},
                  false, nullptr);
}

VexiAccountResult VexiAccount::verifyCode(const std::string& code, const std::string& email,
                                          const std::string& purpose) {
  nlohmann::json answer;
  VexiAccountResult result = openCall(std::string(kPrefix) + "/auth/verify-code",
                                      {{"vhost", vhost()}, {"email", email}, {"purpose", purpose}, {"code", code}},
                                      false, &answer);
  return TakeValue(std::move(result), answer, "ticket");
}

VexiAccountResult VexiAccount::claimDeviceCode(const std::string& installId) {
  nlohmann::json answer;
  VexiAccountResult result = openCall(std::string(kPrefix) + "/device-codes",
                                      {{"vhost", vhost()}, {"installId", installId}}, false, &answer);
  return TakeValue(std::move(result), answer, "code");
}

VexiAccountResult VexiAccount::registerAccount(const std::string& email, const std::string& ticket,
                                               const std::string& password) {
  return openCall(std::string(kPrefix) + "/auth/register",
                  {{"vhost", vhost()},
                   {"email", email},
                   {"ticket", ticket},
                   {"password", password},
                   {"clientDeviceId", clientDeviceId()}},
                  true, nullptr);
}

VexiAccountResult VexiAccount::login(const std::string& email, const std::string& password) {
  return openCall(
      std::string(kPrefix) + "/auth/login",
      {{"vhost", vhost()}, {"email", email}, {"password", password}, {"clientDeviceId", clientDeviceId()}}, true,
      nullptr);
}

VexiAccountResult VexiAccount::resetPassword(const std::string& email, const std::string& ticket,
                                             const std::string& password) {
  return openCall(std::string(kPrefix) + "/auth/reset-password",
                  {{"vhost", vhost()}, {"email", email}, {"ticket", ticket}, {"password", password}}, false,
                  nullptr);
}

void VexiAccount::logout() {
  store_->reloadFromStore();
  if (!store_->loggedIn()) return;
  hostOffline(clientDeviceId());
  const std::string refresh = store_->refreshToken();
  if (refresh.empty()) return;
  const nlohmann::json body = {{"refreshToken", refresh}};
  authedCall("POST", std::string(kPrefix) + "/auth/logout", &body, nullptr);
  store_->clearSession();
}

VexiAccountResult VexiAccount::listDevices() {
  nlohmann::json answer;
  VexiAccountResult result = authedCall("GET", std::string(kPrefix) + "/devices", nullptr, &answer);
  if (result.ok) result.devices = ParseDevices(answer);
  return result;
}

VexiAccountResult VexiAccount::saveDevice(const std::string& deviceId, const std::string& name,
                                          const std::string& platform) {
  const nlohmann::json body = {{"deviceId", deviceId}, {"name", name}, {"platform", platform}};
  return authedCall("POST", std::string(kPrefix) + "/devices", &body, nullptr);
}

VexiAccountResult VexiAccount::removeDevice(const std::string& deviceId) {
  if (!IsValidDeviceId(deviceId)) return InvalidDevice();
  return authedCall("DELETE", std::string(kPrefix) + "/devices/" + deviceId, nullptr, nullptr);
}

VexiAccountResult VexiAccount::requestTakeover(const std::string& deviceId) {
  if (!IsValidDeviceId(deviceId)) return InvalidDevice();
  const nlohmann::json body = nlohmann::json::object();
  nlohmann::json answer;
  VexiAccountResult result =
      authedCall("POST", std::string(kPrefix) + "/devices/" + deviceId + "/takeover", &body, &answer);
  if (result.ok) {
    auto it = answer.find("reqId");
    result.value = it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  return result;
}

VexiAccountResult VexiAccount::signalingToken(const std::string& deviceId, const std::string& userId) {
  if (!IsValidDeviceId(deviceId)) return InvalidDevice();
  const nlohmann::json body = {{"userId", userId}};
  nlohmann::json answer;
  VexiAccountResult result =
      authedCall("POST", std::string(kPrefix) + "/devices/" + deviceId + "/token", &body, &answer);
  return TakeValue(std::move(result), answer, "token");
}

VexiAccountResult VexiAccount::pairKey() {
  if (std::string cached = store_->pairKey(); !cached.empty()) return VexiAccountResult::Success(200, cached);
  nlohmann::json answer;
  VexiAccountResult result = TakeValue(authedCall("GET", std::string(kPrefix) + "/me", nullptr, &answer), answer,
                                       "pairKey");
  if (result.ok) store_->adoptPairKey(result.value);
  return result;
}

VexiAccountResult VexiAccount::devicePreview(const std::string& deviceId) {
  if (!IsValidDeviceId(deviceId)) return InvalidDevice();
  nlohmann::json answer;
  VexiAccountResult result =
      authedCall("GET", std::string(kPrefix) + "/devices/" + deviceId + "/preview", nullptr, &answer);
  return TakeValue(std::move(result), answer, "image");
}

VexiAccountResult VexiAccount::uploadHostPreview(const std::string& installId, const std::string& jpeg) {
  const nlohmann::json body = {{"installId", installId}, {"image", orvan::wire::Base64Encode(jpeg)}};
  return authedCall("POST", std::string(kPrefix) + "/host/preview", &body, nullptr);
}

VexiAccountResult VexiAccount::hostOffline(const std::string& installId) {
  const nlohmann::json body = {{"installId", installId}};
  return authedCall("POST", std::string(kPrefix) + "/host/offline", &body, nullptr);
}

}  // namespace kestov
