#include "rtc/media_proxy.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <utility>

#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kHttpScheme[] = "http://";

std::mutex& ProxyMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::optional<MediaProxyConfig>& ProxySlot() {
  static auto* slot = new std::optional<MediaProxyConfig>();
  return *slot;
}

}  // namespace

bool ParseMediaProxyAddress(const std::string& text, rtc::SocketAddress* address, std::string* error) {
  std::string rest = text;
  if (rest.rfind(kHttpScheme, 0) == 0) rest = rest.substr(sizeof(kHttpScheme) - 1);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find_first_of("/@?# ") != std::string::npos) {
    *error = "proxy address must be http://host:port";
    return false;
  }
  rtc::SocketAddress parsed;
  if (!parsed.FromString(rest) || parsed.port() == 0 || (parsed.hostname().empty() && parsed.IsNil())) {
    *error = "proxy address needs a host and a port";
    return false;
  }
  if (parsed.IsUnresolvedIP()) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(parsed.hostname().c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      *error = "proxy host " + parsed.hostname() + " does not resolve";
      return false;
    }
    rtc::IPAddress ip;
    const bool ok = rtc::IPFromAddrInfo(found, &ip);
    freeaddrinfo(found);
    if (!ok) {
      *error = "proxy host " + parsed.hostname() + " does not resolve";
      return false;
    }
    parsed.SetResolvedIP(ip);
  }
  *address = parsed;
  return true;
}

void SetMediaProxy(std::optional<MediaProxyConfig> config) {
  if (config) {
    RTC_LOG(LS_WARNING) << "Media proxy: http://" << config->address.ToSensitiveString() << " (user "
                        << (config->credentials.username.empty() ? "none" : config->credentials.username)
                        << ", password " << (config->credentials.password.empty() ? "none" : "set") << ")";
  } else {
    RTC_LOG(LS_WARNING) << "Media proxy: none (direct connections)";
  }
  std::lock_guard<std::mutex> lock(ProxyMutex());
  ProxySlot() = std::move(config);
}

std::optional<MediaProxyConfig> CurrentMediaProxy() {
  std::lock_guard<std::mutex> lock(ProxyMutex());
  return ProxySlot();
}

}  // namespace orvan::internal
