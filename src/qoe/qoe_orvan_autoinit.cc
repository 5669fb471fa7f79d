#include "qoe/qoe_orvan_autoinit.h"

#include <cctype>

#include "internal/internal_config.h"
#include "internal/remote_config.h"
#include "internal/webrtc_compat.h"

namespace orvan::qoe {
namespace {

constexpr char kBuildChannel[] = "orvanstaging";
constexpr int32_t kUploadTimeoutMs = 30000;

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// An address the uploader can reach: http or https with a host. A bare "/",
// a path or a host without its scheme would make a relative URL that every
// upload fails on.
bool isAbsoluteHttpUrl(const std::string& text) {
  std::string scheme = text.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t host = 0;
  if (scheme.rfind("http://", 0) == 0) {
    host = 7;
  } else if (scheme.rfind("https://", 0) == 0) {
    host = 8;
  } else {
    return false;
  }
  return host < text.size() && text[host] != '/' && text[host] != '?' && text[host] != '#';
}

// The upload URL a proxy address gives, or nothing when it names no host.
std::string uploadUrlFromProxy(const std::string& address) {
  const std::string base = withoutTrailingSlashes(address);
  return isAbsoluteHttpUrl(base) ? base + kQoeUploadPath : std::string();
}

}  // namespace

QoeUploadUrlChoice chooseQoeUploadUrl(const std::string& configured, const std::string& proxy) {
  if (isAbsoluteHttpUrl(configured)) return {configured, true};
  if (!configured.empty()) {
    RTC_LOG(LS_ERROR) << "[QoE] upload_url \"" << configured << "\" is not an http(s) URL with a host; ignored";
  }
  // No telemetry host is built in either: without a proxy there is no URL.
  std::string url = uploadUrlFromProxy(proxy);
  if (url.empty() && !proxy.empty()) {
    RTC_LOG(LS_ERROR) << "[QoE] proxy address \"" << proxy
                      << "\" is not an http(s) URL with a host; no upload URL taken from it";
  }
  return {std::move(url), false};
}

OrvanQoE& OrvanQoE::instance() {
  static OrvanQoE* entry = new OrvanQoE();
  return *entry;
}

OrvanQoE::OrvanQoE() = default;

void OrvanQoE::ensureAutoInit(const std::string& sdkVersion) {
  connectQoeToRemoteConfig();
  RTC_LOG(LS_WARNING) << "[QoE] ensureAutoInit called";
  if (isInitialized()) {
    RTC_LOG(LS_WARNING) << "[QoE] already initialized, skipping";
    return;
  }
  internal::InternalConfig& config = internal::InternalConfig::instance();
  // No key is built in: telemetry stays off until one is configured.
  std::string key = config.getString(kQoeConfigSection, "ingest_key").value_or("");
  const bool keyOverridden = !key.empty();
  const std::string channel = config.getString(kQoeConfigSection, "sdk_channel").value_or("");
  if (!channel.empty()) {
    RTC_LOG(LS_WARNING) << "[QoE] sdk_channel override = " << channel << " (build value was " << kBuildChannel
                        << ")";
    setQoeSdkChannel(channel);
  } else if (keyOverridden) {
    RTC_LOG(LS_ERROR) << "[QoE] ingest_key is overridden in orvan_sdk_internal.json but [qoe].sdk_channel is NOT "
                         "\xE2\x80\x94 hashing recordId with the BUILD channel '"
                      << kBuildChannel
                      << "'. If that key belongs to a different channel, the server will reject every record with "
                         "record_id_mismatch. Set [qoe].sdk_channel to the channel this key is registered under.";
  }
  const QoeUploadUrlChoice choice = chooseQoeUploadUrl(
      config.getString(kQoeConfigSection, "upload_url").value_or(""), streaming::ProcessProxyAddress());
  const std::string& url = choice.url;
  const bool explicitUrl = choice.explicitUrl;
  if (key.empty() || url.empty()) {
    RTC_LOG(LS_WARNING) << "[QoE] DISABLED: ingestKey.empty()=" << (key.empty() ? 1 : 0)
                        << " uploadUrl.empty()=" << (url.empty() ? 1 : 0);
    return;
  }
  RTC_LOG(LS_INFO) << "[QoE] enabled, upload to " << url;
  OrvanQoEConfig qoeConfig;
  qoeConfig.uploadUrl = url;
  init(qoeConfig, key, sdkVersion);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    explicitUrl_ = explicitUrl;
  }
  RTC_LOG(LS_WARNING) << "[QoE] ensureAutoInit complete";
}

void OrvanQoE::init(const OrvanQoEConfig& config, const std::string& ingestKey, const std::string& sdkVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) return;
  config_ = config;
  sdkVersion_ = sdkVersion;
  app_ = qoeReadAppInfo();
  device_ = qoeReadDeviceInfo();
  installId_ = qoeInstallId(app_);
  ingestKey_ = ingestKey;
  {
    std::lock_guard<std::mutex> urlLock(sharedUrl_->mutex);
    sharedUrl_->url = config.uploadUrl;
  }
  initialized_ = true;
}

bool OrvanQoE::isInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

std::string OrvanQoE::uploadUrl() const {
  std::lock_guard<std::mutex> lock(sharedUrl_->mutex);
  return sharedUrl_->url;
}

bool OrvanQoE::buildSessionParts(const std::shared_ptr<QoeExecutor>& executor,
                                 std::shared_ptr<QoeHttpUploader>* uploaderOut,
                                 std::shared_ptr<QoeRuntime>* runtimeOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return false;
  QoeHttpUploader::Options options;
  std::shared_ptr<SharedUrl> shared = sharedUrl_;
  options.urlProvider = [shared] {
    std::lock_guard<std::mutex> urlLock(shared->mutex);
    return shared->url;
  };
  const std::string key = ingestKey_;
  options.ingestKeyProvider = [key] { return key; };
  options.timeoutMs = kUploadTimeoutMs;
  options.transport = qoeBlockingHttpPost;
  options.noWaitTransport = qoeHttpPostNoWait;
  auto uploader = std::make_shared<QoeHttpUploader>(std::move(options));
  *uploaderOut = uploader;

  QoeRuntime::Deps deps;
  deps.config = config_;
  {
    std::lock_guard<std::mutex> urlLock(sharedUrl_->mutex);
    deps.config.uploadUrl = sharedUrl_->url;
  }
  deps.appPackage = app_.package;
  deps.appName = app_.name;
  deps.appVersion = app_.version;
  deps.sdkVersion = sdkVersion_;
  deps.ingestKey = ingestKey_;
  const std::string installId = installId_;
  deps.installIdProvider = [installId] { return installId; };
  deps.clock = std::make_shared<SystemQoeClock>();
  const QoeDeviceInfo device = device_;
  deps.deviceInfoProvider = [device] { return device; };
  deps.executor = executor;
  deps.defaultUploader = uploader;
  deps.remoteSampleProvider = latestRemoteQoeSample;
  std::shared_ptr<QoeRuntime> runtime = QoeRuntime::create(std::move(deps));
  *runtimeOut = runtime;
  runtime->refreshUploadState();
  return true;
}

void OrvanQoE::onProxyAddressChanged(const std::string& address) {
  if (withoutTrailingSlashes(address).empty()) return;
  const std::string url = uploadUrlFromProxy(address);
  if (url.empty()) {
    RTC_LOG(LS_WARNING) << "[QoE] proxy address \"" << address
                        << "\" is not an http(s) URL with a host; the upload URL stays as it was";
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (explicitUrl_) return;
  std::lock_guard<std::mutex> urlLock(sharedUrl_->mutex);
  sharedUrl_->url = url;
}

void OrvanQoE::updateUploadUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(sharedUrl_->mutex);
  sharedUrl_->url = url;
}

void connectQoeToRemoteConfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    streaming::updateRemoteConfigHooks([](streaming::RemoteConfigHooks& hooks) {
      hooks.qoeOptionalFields = [](const std::string& fields) { setOptionalFields(fields); };
      hooks.qoeSample = [](std::shared_ptr<const nlohmann::json> sample) {
        publishRemoteQoeSample(std::move(sample));
      };
    });
  });
}

}  // namespace orvan::qoe
