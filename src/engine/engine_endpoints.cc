// Where the engine's connections go: the signaling URL and the media edge of
// group subscriptions, from the configuration or the Tarvik proxy.
#include <string>

#include "engine/interactive_engine_impl.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "tarvik/tarvik_manager.h"

namespace orvan {
namespace {

constexpr int32_t kDefaultPullHttpPort = 3100;
constexpr char kPullSection[] = "pull";

// A bracketed IPv6 literal has colons of its own: only "]:" there names a port.
bool HasPort(const std::string& address) {
  if (!address.empty() && address.front() == '[') return address.find("]:") != std::string::npos;
  return address.find(':') != std::string::npos;
}

}  // namespace

bool InteractiveEngineImpl::resolveSignalingUrlViaTarvik(std::string& url) {
  internal::TarvikManager& proxy = tarvik();
  if (!proxy.isInitialized()) {
    RTC_LOG(LS_WARNING) << "Tarvik proxy address not set — App must call "
                           "orvan_set_proxy_address() before signaling. Skipping Tarvik.";
    return false;
  }
  const EngineConfig settings = config();
  std::string address;
  if (!proxy.getPusherIP(settings.tarvikRsName, internal::kTarvikMediaSignaling, address, nullptr, "")) {
    return false;
  }
  // A deployment that configured wss:// is not moved to a clear connection.
  url = internal::SignalingUrlForNode(address, settings.signalingURL);
  RTC_LOG(LS_INFO) << "Tarvik resolved signaling URL: " << url;
  return true;
}

// Runs inside initialize, with the configuration copied.
void InteractiveEngineImpl::resolveSignalingUrl() {
  std::string url = config_.signalingURL;
  bool unresolved = false;
  if (config_.enableTarvik && !config_.tarvikRsName.empty()) {
    RTC_LOG(LS_INFO) << "Tarvik enabled, resolving signaling URL with rsName: "
                     << config_.tarvikRsName;
    if (!resolveSignalingUrlViaTarvik(url)) {
      RTC_LOG(LS_WARNING) << "Tarvik signaling resolution failed, falling back to configured URL: "
                          << url << " (will retry on next join)";
      unresolved = true;
    }
  }
  std::lock_guard<std::mutex> lock(endpointLock_);
  signalingUrl_ = url;
  signalingUrlUnresolved_ = unresolved;
}

// Runs inside initialize, with the configuration copied.
void InteractiveEngineImpl::resolvePullEdge() {
  internal::InternalConfig& settings = internalConfig();
  const std::string vhost = settings.getStringFor(kPullSection, "domain").value_or("");
  const std::string host = settings.getStringFor(kPullSection, "host").value_or("");
  int32_t port = settings.serverHttpPort(kPullSection);
  if (port < 1) port = kDefaultPullHttpPort;
  const std::string portSuffix = ":" + std::to_string(port);

  if (!host.empty()) {
    const std::string address = HasPort(host) ? host : host + portSuffix;
    {
      std::lock_guard<std::mutex> lock(endpointLock_);
      pullEdgeAddress_ = address;
    }
    RTC_LOG(LS_WARNING) << "internal config pull.host override = " << address
                        << "(测试用;正常路径是 node-ip 解析)";
    return;
  }
  if (vhost.empty()) {
    RTC_LOG(LS_WARNING) << "拉流边缘没解析:orvan_sdk_internal.json 的 pull 段没有 domain。"
                           "会议订阅会退而借参与者 playUrl 的前缀";
    return;
  }
  if (config_.tarvikRsName.empty()) {
    RTC_LOG(LS_WARNING) << "拉流边缘没解析:EngineConfig.tarvikRsName 是空的(业务层要给)。"
                           "会议订阅会退而借参与者 playUrl 的前缀";
    return;
  }
  internal::TarvikManager& proxy = tarvik();
  if (!proxy.isInitialized()) {
    RTC_LOG(LS_WARNING) << "没设 proxy 地址,拉流边缘解析不了 —— 会议订阅会退而借参与者 playUrl 的前缀";
    return;
  }
  std::string address;
  if (!proxy.getPusherIP(config_.tarvikRsName, internal::kTarvikMediaRtc, address, nullptr,
                         vhost) ||
      address.empty()) {
    RTC_LOG(LS_WARNING) << "拉流边缘 node-ip 解析失败(vhost=" << vhost
                        << ") —— 会议订阅会退而借参与者 playUrl 的前缀";
    return;
  }
  if (!HasPort(address)) address += portSuffix;
  {
    std::lock_guard<std::mutex> lock(endpointLock_);
    pullEdgeAddress_ = address;
  }
  RTC_LOG(LS_INFO) << "拉流边缘 node-ip 解析: vhost=" << vhost << " -> " << address;
}

std::string InteractiveEngineImpl::signalingUrl() const {
  std::lock_guard<std::mutex> lock(endpointLock_);
  return signalingUrl_;
}

bool InteractiveEngineImpl::signalingUrlUnresolved() const {
  std::lock_guard<std::mutex> lock(endpointLock_);
  return signalingUrlUnresolved_;
}

std::string InteractiveEngineImpl::pullEdgeAddress() const {
  std::lock_guard<std::mutex> lock(endpointLock_);
  return pullEdgeAddress_;
}

}  // namespace orvan
