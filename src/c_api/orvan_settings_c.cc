// Process-wide exports: error texts, proxy address, internal configuration
// and install id.
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "qoe/qoe_orvan_autoinit.h"
#include "c_api/engine_call.h"
#include "c_api/remote_config_start.h"
#include "c_api/route_confirmer.h"
#include "internal/install_id_store.h"
#include "internal/internal_config.h"
#include "internal/remote_config.h"
#include "orvan/orvan_c.h"
#include "rtc/media_proxy.h"
#include "tarvik/tarvik_manager.h"

using namespace orvan;

void orvan::capi::StartRemoteConfigRefresher() {
  qoe::connectQoeToRemoteConfig();
  streaming::setRemoteConfigProxySource(&internal::TarvikManager::getInstance());
  streaming::ensureRemoteConfigAutoRefresh();
}

namespace {

// The text a getter returns, valid until the next call of that getter; the
// lock keeps two callers from refilling it at once. "" when the value could
// not be had.
class ReturnedText {
 public:
  template <typename Get>
  const char* refill(Get&& get) {
    try {
      std::string value = get();
      std::lock_guard<std::mutex> lock(mutex_);
      text_ = std::move(value);
      return text_.c_str();
    } catch (...) {
      return "";
    }
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace

extern "C" {

const char* orvan_error_to_string(int code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Invalid argument";
    case 2: return "Not initialized";
    case 3: return "Already initialized";
    case 4: return "Not in channel";
    case 5: return "Already in channel";
    case 6: return "Invalid state";
    case 7: return "Permission denied";
    case 9: return "Room is full";
    case 100: return "Network error";
    case 101: return "Connection lost";
    case 102: return "Connection timeout";
    case 103: return "Signaling error";
    case 104: return "Connection failed";
    case 105: return "Data channel send buffer full";
    case 200: return "Camera not found";
    case 201: return "Camera access denied";
    case 202: return "Microphone not found";
    case 203: return "Microphone access denied";
    case 204: return "Encoder error";
    case 205: return "Speaker not found";
    case 206: return "Speaker is muted by the system";
    case 207: return "Microphone is muted by the system";
    case 300: return "Invalid token";
    case 301: return "Token expired";
    case 400: return "Install id already in use (set it before any playback, publishing or config fetch)";
    case 401: return "Install id could not be saved";
    case 900: return "Internal error";
    case 901: return "Not supported";
    default: return "Unknown error";
  }
}

int orvan_set_proxy_address(const char* address) {
  try {
    const std::string text = capi::Text(address);
    internal::TarvikManager::getInstance().setProxyAddress(text);
    capi::InstallTarvikRouteConfirmer();
    // Telemetry without an upload URL of its own posts to the proxy.
    qoe::OrvanQoE::instance().onProxyAddressChanged(text);
    if (!text.empty()) capi::StartRemoteConfigRefresher();
    return 0;
  } catch (...) {
    return capi::kCaughtException;
  }
}

int orvan_set_media_proxy(const char* url, const char* username, const char* password) {
  try {
    const std::string address = capi::Text(url);
    if (address.empty()) {
      internal::SetMediaProxy(std::nullopt);
      return 0;
    }
    internal::MediaProxyConfig config;
    std::string error;
    if (!internal::ParseMediaProxyAddress(address, &config.address, &error)) {
      RTC_LOG(LS_ERROR) << "orvan_set_media_proxy rejected: " << error;
      return capi::kBadArgument;
    }
    config.credentials.username = capi::Text(username);
    config.credentials.password = internal::SecretText(capi::Text(password));
    internal::SetMediaProxy(std::move(config));
    return 0;
  } catch (...) {
    return capi::kCaughtException;
  }
}

const char* orvan_get_proxy_address(void) {
  static ReturnedText* text = new ReturnedText();
  return text->refill([] { return internal::TarvikManager::getInstance().getProxyAddress(); });
}

int orvan_set_internal_config_path(const char* path) {
  try {
    internal::InternalConfig::instance().setConfigPath(capi::Text(path));
    if (!internal::InternalConfig::instance().proxyAddr().empty()) capi::StartRemoteConfigRefresher();
    return 0;
  } catch (...) {
    return capi::kCaughtException;
  }
}

int orvan_get_internal_config_string(const char* section, const char* key, char* out, int out_len) {
  try {
    if (out != nullptr && out_len > 0) out[0] = '\0';
    if (key == nullptr || out == nullptr || out_len <= 0) return capi::kBadArgument;
    internal::InternalConfig& config = internal::InternalConfig::instance();
    const std::string sectionName = capi::Text(section);
    std::string value;
    if (!sectionName.empty()) value = config.getString(sectionName, key).value_or("");
    if (value.empty()) value = config.getString("server", key).value_or("");
    if (value.size() >= static_cast<size_t>(out_len)) return capi::kBadArgument;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return 0;
  } catch (...) {
    return capi::kCaughtException;
  }
}

int orvan_set_install_id(const char* id) {
  if (id == nullptr) return capi::kBadArgument;
  try {
    std::string reason;
    switch (internal::InstallIdStore::instance().set(id, &reason)) {
      case internal::InstallIdOutcome::kAccepted:
        RTC_LOG(LS_WARNING) << "orvan_set_install_id: " << internal::InstallIdStore::instance().current();
        return 0;
      case internal::InstallIdOutcome::kInvalid:
        RTC_LOG(LS_ERROR) << "orvan_set_install_id rejected: " << reason;
        return capi::kBadArgument;
      case internal::InstallIdOutcome::kInUse:
        RTC_LOG(LS_ERROR) << "orvan_set_install_id rejected: " << reason;
        return 400;
      case internal::InstallIdOutcome::kNotSaved:
        RTC_LOG(LS_ERROR) << "orvan_set_install_id rejected: " << reason;
        return 401;
    }
    return capi::kCaughtException;
  } catch (...) {
    return capi::kCaughtException;
  }
}

const char* orvan_get_install_id(void) {
  static ReturnedText* text = new ReturnedText();
  return text->refill([] { return internal::InstallIdStore::instance().current(); });
}

}  // extern "C"
