#include "tarvik/tarvik_manager.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/http_request.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "tarvik/node_address.h"
#include "wire/json_limits.h"

namespace orvan::internal {
namespace {

constexpr char kNodeLookupPath[] = "/live/sdk/node-ip";
constexpr char kLookupSdkVersion[] = "1.0.0";
// The token the proxy expects unless the deployment configures its own.
constexpr char kDefaultProxyToken[] = "demo456";
constexpr char kProxySection[] = "proxy";
constexpr char kTokenKey[] = "token";
constexpr char kCaFileKey[] = "ca_file";
constexpr size_t kMaxAnswerBytes = 64 * 1024;
constexpr size_t kMaxLoggedAddressBytes = 80;

// Header values become part of the request head: a line break would start
// another field.
bool IsSafeHeaderValue(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// An address refused from an answer, made safe for one log line.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, kMaxLoggedAddressBytes)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  if (text.size() > kMaxLoggedAddressBytes) out += "...";
  return out;
}

}  // namespace

TarvikManager& TarvikManager::getInstance() {
  static TarvikManager* const manager = new TarvikManager();
  return *manager;
}

void TarvikManager::setProxyAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (address == proxyAddress_) return;
  proxyAddress_ = address;
  RTC_LOG(LS_INFO) << "[TarvikManager] proxy address set to '" << address << "'";
}

std::string TarvikManager::getProxyAddress() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!proxyAddress_.empty()) return proxyAddress_;
  }
  return InternalConfig::instance().proxyAddr();
}

bool TarvikManager::isInitialized() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !proxyAddress_.empty();
}

void TarvikManager::setLookupTimeoutForTesting(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  lookupTimeout_ = timeout;
}

bool TarvikManager::getPusherIP(const std::string& rsName, const std::string& mediaType,
                                std::string& address, std::string* nodeSource,
                                const std::string& vhost) {
  HttpGetRequest request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request.url = proxyAddress_;
    request.timeout = lookupTimeout_;
  }
  if (request.url.empty()) {
    RTC_LOG(LS_WARNING) << "[TarvikManager] getPusherIP called with no proxy address. "
                        << "App must call orvan_set_proxy_address(...) first.";
    return false;
  }
  if (rsName.empty()) return false;

  if (request.url.back() == '/') request.url.pop_back();
  request.url += kNodeLookupPath;

  InternalConfig& config = InternalConfig::instance();
  const std::string token = config.getString(kProxySection, kTokenKey).value_or(kDefaultProxyToken);
  request.caFile = config.getString(kProxySection, kCaFileKey).value_or("");
  request.maxBodyBytes = kMaxAnswerBytes;
  request.headers = {{"sdk_version", kLookupSdkVersion}, {"media_type", mediaType}};
  // An empty configured token means the deployment's proxy wants none.
  if (!token.empty()) request.headers.insert(request.headers.begin() + 1, {"token", token});
  if (!vhost.empty()) request.headers.emplace_back("vhost", vhost);
  request.headers.emplace_back("rs_name", rsName);
  for (const auto& [name, value] : request.headers) {
    if (!IsSafeHeaderValue(value)) {
      RTC_LOG(LS_ERROR) << "[TarvikManager] Refused a line break in the " << name << " header";
      return false;
    }
  }

  const HttpGetResult answer = HttpGet(request);
  switch (answer.outcome) {
    case HttpGetResult::Outcome::kInvalidUrl:
      RTC_LOG(LS_ERROR) << "[TarvikManager] Invalid URL: " << request.url;
      return false;
    case HttpGetResult::Outcome::kTransportError:
      RTC_LOG(LS_ERROR) << "[TarvikManager] HTTP request failed: " << answer.error;
      return false;
    case HttpGetResult::Outcome::kTimedOut:
      RTC_LOG(LS_ERROR) << "[TarvikManager] HTTP request timed out";
      return false;
    case HttpGetResult::Outcome::kAnswered:
      break;
  }
  if (answer.status != 200 || answer.body.empty()) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] HTTP request failed or empty response";
    return false;
  }

  const nlohmann::json body = wire::ParseJsonBounded(answer.body);
  if (!body.is_object()) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] Response is not a JSON object";
    return false;
  }
  const auto ip = body.find("ip");
  if (ip == body.end() || !ip->is_string()) return false;
  const std::string node = ip->get<std::string>();
  if (!node.empty() && !IsValidNodeAddress(node)) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] Refused node address in response: '" << Printable(node) << "'";
    return false;
  }
  address = node;
  if (node.empty()) return false;

  if (nodeSource) {
    nodeSource->clear();
    const auto source = body.find("node_source");
    if (source != body.end() && source->is_string()) *nodeSource = source->get<std::string>();
  }
  return true;
}

std::string SignalingUrlForNode(const std::string& nodeAddress, const std::string& configuredUrl) {
  // Schemes are case-insensitive.
  constexpr char kSecure[] = "wss://";
  const size_t n = sizeof kSecure - 1;
  bool secure = configuredUrl.size() >= n;
  for (size_t i = 0; secure && i < n; ++i) {
    secure = std::tolower(static_cast<unsigned char>(configuredUrl[i])) == kSecure[i];
  }
  return (secure ? "wss://" : "ws://") + nodeAddress + "/ws/signaling";
}

}  // namespace orvan::internal
