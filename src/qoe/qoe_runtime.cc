#include "qoe/qoe_runtime.h"

#include <random>

#include "internal/webrtc_compat.h"

namespace orvan::qoe {
namespace {

// Records older than this in the queue are dropped.
constexpr int64_t kRecordMaxAgeMs = 600000;
// Longer texts may carry user content.
constexpr size_t kMaxTextFieldBytes = 512;

std::string trimmedUrl(const std::string& text) {
  const char* const kBlank = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool sensitiveOrOversized(const std::string& text) {
  if (text.size() > kMaxTextFieldBytes) return true;
  if (text.find("Bearer ") != std::string::npos || text.find("://") != std::string::npos ||
      text.find("a=candidate") != std::string::npos) {
    return true;
  }
  for (size_t at = text.find("v=0"); at != std::string::npos; at = text.find("v=0", at + 1)) {
    if (at + 3 < text.size() && (text[at + 3] == '\n' || text[at + 3] == '\r')) return true;
  }
  return false;
}

int64_t drawRetryDelay(int64_t bound) {
  if (bound <= 0) return 1;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const int64_t v = std::uniform_int_distribution<int64_t>(0, bound)(generator);
  return v == 0 ? 1 : v;
}

}  // namespace

std::shared_ptr<QoeRuntime> QoeRuntime::create(Deps deps) {
  auto runtime = std::make_shared<QoeRuntime>(PassKey(), std::move(deps));
  std::weak_ptr<QoeRuntime> weak = runtime;
  QoeRuntime* raw = runtime.get();
  runtime->sessionManager_ = std::make_unique<QoeSessionManager>(
      std::weak_ptr<QoeRecordSink>(std::static_pointer_cast<QoeRecordSink>(runtime)), raw,
      raw->deps_.deviceInfoProvider, raw->deps_.clock, nullptr,
      [raw] { return raw->activeSnapshot().qualityPolicy; });
  return runtime;
}

QoeRuntime::QoeRuntime(PassKey, Deps deps)
    : deps_(std::move(deps)),
      queue_(deps_.config.queueCapacity, kRecordMaxAgeMs,
             [this](QoeDropReason reason, int32_t count) { metrics_.addDropped(reason, count); }),
      enabled_(deps_.config.enabled),
      uploadUrl_(trimmedUrl(deps_.config.uploadUrl)),
      sampleIntervalMs_(deps_.config.sampleIntervalMs),
      defaults_(QoePolicySnapshot::defaults(deps_.config)),
      active_(defaults_) {
  QoeBatchUploaderConfig c;
  c.queue = &queue_;
  c.executor = deps_.executor.get();
  c.clock = deps_.clock.get();
  c.appPackage = deps_.appPackage;
  c.appName = deps_.appName;
  c.appVersion = deps_.appVersion;
  c.sdkVersion = deps_.sdkVersion;
  c.installIdProvider = deps_.installIdProvider;
  c.uploaderProvider = [this]() -> OrvanQoEUploader* {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return appUploader_ != nullptr ? appUploader_ : deps_.defaultUploader.get();
  };
  c.encoder = deps_.encoder != nullptr ? deps_.encoder : &encoder_;
  c.responseParser = deps_.responseParser != nullptr ? deps_.responseParser : &parser_;
  c.responseListener = this;
  c.timerEnabled = deps_.timerEnabled;
  c.policyProvider = [this] { return activeSnapshot().uploadPolicy(); };
  c.batchIdProvider = [] { return generateUuidV4(); };
  c.retryDelay = drawRetryDelay;
  c.onTerminalFailure = [this] { terminallyStopped_.store(true); };
  c.metrics = &metrics_;
  batchUploader_ = std::make_unique<QoeBatchUploader>(std::move(c));
}

QoeRuntime::~QoeRuntime() {
  sessionManager_.reset();
  batchUploader_.reset();
}

void QoeRuntime::enqueue(const QoeRecord& record) {
  metrics_.produced.fetch_add(1);
  const QoeFields map = record.toFieldMap();
  for (const auto& [key, value] : map.entries()) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || !sensitiveOrOversized(*text)) continue;
    metrics_.addDropped(QoeDropReason::kSensitiveOrOversized, 1);
    RTC_LOG(LS_WARNING) << "[QoE] drop qoe record with sensitive/oversized field: key=" << key
                        << " type=" << toWireName(record.type);
    return;
  }
  if (released_.load()) {
    metrics_.addDropped(QoeDropReason::kRuntimeReleased, 1);
    RTC_LOG(LS_WARNING) << "[QoE] reject qoe record after runtime release: sessionId=" << record.sessionId;
    return;
  }
  {
    // Picks up a newly published remote switch.
    std::lock_guard<std::mutex> lock(policyMutex_);
    refreshFromRemoteLocked(deps_.clock->currentTimeMillis());
  }
  bool channel = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    channel = hasCollectionChannelLocked();
  }
  if (!enabled_.load() || !remoteEnabled_.load() || terminallyStopped_.load() || !channel) {
    metrics_.addDropped(QoeDropReason::kCollectionDisabled, 1);
    return;
  }
  if (std::optional<int32_t> length = batchUploader_->enqueue(record)) {
    metrics_.enqueued.fetch_add(1);
    metrics_.raiseHighWater(*length);
  }
}

std::optional<std::string> QoeRuntime::defaultUserId() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return userId_;
}

std::optional<std::string> QoeRuntime::defaultRoomId() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return roomId_;
}

bool QoeRuntime::hasCollectionChannelLocked() const {
  return appUploader_ != nullptr ||
         (!deps_.ingestKey.empty() && (deps_.collectWithoutUploadUrl || !uploadUrl_.empty()));
}

bool QoeRuntime::hasUploadChannelLocked() const {
  return appUploader_ != nullptr || (!uploadUrl_.empty() && !deps_.ingestKey.empty());
}

bool QoeRuntime::hasCollectionChannel() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return hasCollectionChannelLocked();
}

bool QoeRuntime::hasUploadChannel() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return hasUploadChannelLocked();
}

bool QoeRuntime::canCollect() const {
  return enabled_.load() && remoteEnabled_.load() && !terminallyStopped_.load() && hasCollectionChannel();
}

bool QoeRuntime::canUpload() const {
  return enabled_.load() && !terminallyStopped_.load() && hasUploadChannel();
}

void QoeRuntime::setUserId(std::optional<std::string> id) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  userId_ = std::move(id);
}

void QoeRuntime::setRoomId(std::optional<std::string> id) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  roomId_ = std::move(id);
}

void QoeRuntime::setEnabled(bool enabled) {
  enabled_.store(enabled);
  refreshUploadState();
}

void QoeRuntime::setUploader(OrvanQoEUploader* uploader) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    appUploader_ = uploader;
  }
  refreshUploadState();
}

void QoeRuntime::updateDefaultUploadUrl(const std::string& url) {
  if (released_.load()) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    uploadUrl_ = trimmedUrl(url);
  }
  refreshUploadState();
}

void QoeRuntime::refreshUploadState() {
  if (canUpload()) {
    batchUploader_->start();
  } else {
    batchUploader_->stop();
  }
}

QoePolicySnapshot QoeRuntime::activeSnapshot() {
  std::lock_guard<std::mutex> lock(policyMutex_);
  const int64_t now = deps_.clock->currentTimeMillis();
  refreshFromRemoteLocked(now);
  if (pending_) {
    if (pending_->qualityPolicy.effectiveAt <= now && now <= pending_->qualityPolicy.expiresAt) {
      QoePolicySnapshot promoted = *pending_;
      pending_.reset();
      applySnapshotLocked(promoted, "pending promoted");
    } else if (pending_->qualityPolicy.expiresAt < now) {
      pending_.reset();
    }
  }
  if (now < active_.qualityPolicy.effectiveAt || active_.qualityPolicy.expiresAt < now) {
    applySnapshotLocked(defaults_, "active expired");
  }
  return active_;
}

void QoeRuntime::refreshFromRemoteLocked(int64_t now) {
  if (!deps_.remoteSampleProvider) return;
  const RemoteQoeSample latest = deps_.remoteSampleProvider();
  if (latest.generation == lastRemoteGeneration_) return;
  lastRemoteGeneration_ = latest.generation;
  const bool on = qoeCollectionEnabledBy(latest.sample.get());
  if (remoteEnabled_.exchange(on) != on) {
    RTC_LOG(LS_INFO) << "[QoE] remote collection switch: " << (on ? "on" : "off");
  }
  if (latest.sample && latest.sample->is_object() && !latest.sample->empty()) {
    std::optional<QoePolicySnapshot> parsed = parseQoePolicySnapshot(*latest.sample, defaults_, now);
    if (!parsed) {
      RTC_LOG(LS_WARNING) << "[QoE] qoe policy snapshot rejected, keeping v=" << active_.qualityPolicy.version;
    } else if (parsed->qualityPolicy.effectiveAt <= now) {
      pending_.reset();
      applySnapshotLocked(*parsed, "remote");
    } else {
      RTC_LOG(LS_INFO) << "[QoE] qoe policy v=" << parsed->qualityPolicy.version << " pending until "
                       << parsed->qualityPolicy.effectiveAt;
      pending_ = std::move(parsed);
    }
    return;
  }
  pending_.reset();
  applySnapshotLocked(defaults_, "not delivered");
}

void QoeRuntime::applySnapshotLocked(const QoePolicySnapshot& s, const std::string& reason) {
  const QoePolicySnapshot& a = active_;
  const bool same = s.qualityPolicy.version == a.qualityPolicy.version && s.uploadIntervalMs == a.uploadIntervalMs &&
                    s.batchSize == a.batchSize && s.maxAttempts == a.maxAttempts &&
                    s.batchMaxAgeMs == a.batchMaxAgeMs && s.retryMaxDelayMs == a.retryMaxDelayMs &&
                    s.sampleMode == a.sampleMode;
  const bool log = !same || s.qualityPolicy.ruleDegraded != a.qualityPolicy.ruleDegraded;
  active_ = s;
  if (!log) return;
  RTC_LOG(LS_INFO) << "[QoE] qoe policy applied (" << reason << ") v=" << s.qualityPolicy.version
                   << " upload=" << s.uploadIntervalMs << "ms batch=" << s.batchSize
                   << " attempts=" << s.maxAttempts << " retryWindow=" << s.batchMaxAgeMs
                   << "ms retryMaxDelay=" << s.retryMaxDelayMs
                   << "ms mode=" << (s.sampleMode == QoeSampleMode::kFull ? "FULL" : "SUMMARY_ONLY")
                   << " ruleDegraded=" << (s.qualityPolicy.ruleDegraded ? 1 : 0);
}

void QoeRuntime::execute(std::function<void()> task) {
  if (released_.load()) return;
  deps_.executor->post(std::move(task));
}

void QoeRuntime::release() {
  released_.store(true);
  batchUploader_->release();
  metrics_.logSnapshot("runtime_release");
}

}  // namespace orvan::qoe
