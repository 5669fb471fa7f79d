#include "qoe/qoe_session.h"

#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "internal/webrtc_compat.h"

namespace orvan::qoe {
namespace {

constexpr const char* kGradeNames[4] = {"Good", "Fair", "Poor", "Bad"};

std::optional<double> numberField(const QoeFields& fields, const std::string& key) {
  const QoeValue* v = qoeFind(fields, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(v)) {
    if (std::isfinite(*d)) return *d;
  }
  return std::nullopt;
}

int64_t truncatedOrZero(const QoeFields& fields, const std::string& key) {
  std::optional<double> v = numberField(fields, key);
  return v ? static_cast<int64_t>(*v) : 0;
}

void putOptionalText(QoeFields& f, const char* key, const std::optional<std::string>& v) {
  f.put(key, v ? QoeValue(*v) : QoeValue());
}

void putOptionalInt(QoeFields& f, const char* key, const std::optional<int32_t>& v) {
  f.put(key, v ? QoeValue(static_cast<int64_t>(*v)) : QoeValue());
}

bool sendsOnly(QoeSessionType type) {
  return type == QoeSessionType::kLivePush || type == QoeSessionType::kRtmpPush ||
         type == QoeSessionType::kRtcPush || type == QoeSessionType::kRtcPublish;
}

bool hasVisibleByte(const std::string& text) {
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') return true;
  }
  return false;
}

}  // namespace

int64_t SystemQoeClock::currentTimeMillis() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         1000;
}

int64_t SystemQoeClock::elapsedRealtime() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

// 128 fresh random bits from the kernel for every id. A generator seeded once
// per thread from one 32-bit value allows only 2^32 id streams, and a forked
// child would repeat its parent's next ids; two sessions with the same id
// give distinct records the same record id, which the ingest then drops as
// copies of each other.
std::string generateUuidV4() {
  uint64_t words[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof words) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof words) {  // no getrandom: the random device, 32 bits at a time
    std::random_device device;
    for (uint64_t& w : words) w = (static_cast<uint64_t>(device()) << 32) | device();
  }
  const uint64_t a = words[0];
  const uint64_t c = words[1];
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>((a & 0x0FFF) + 0x4000),
                static_cast<unsigned>(((c >> 48) & 0x3FFF) + 0x8000),
                static_cast<unsigned long long>(c & 0xFFFFFFFFFFFFull));
  return text;
}

QoeSession::QoeSession(std::string sessionId, QoeSessionParams params, std::optional<std::string> userId,
                       std::optional<std::string> roomId, QoeDeviceInfo device, int64_t startElapsedMs,
                       std::shared_ptr<QoeClock> clock, std::weak_ptr<QoeRecordSink> sink,
                       QoeQualityPolicy policy)
    : sessionId_(std::move(sessionId)),
      params_(std::move(params)),
      userId_(std::move(userId)),
      roomId_(std::move(roomId)),
      device_(std::move(device)),
      startElapsedMs_(startElapsedMs),
      clock_(std::move(clock)),
      sink_(std::move(sink)),
      startWallMs_(clock_->currentTimeMillis()),
      lastWindowEndTs_(startWallMs_),
      engine_(std::move(policy), params_.sessionType) {
  fields_ = startFields();
}

QoeFields QoeSession::startFields() const {
  QoeFields f;
  f.put("protocol", params_.protocol);
  f.put("role", params_.role);
  putOptionalText(f, "roomId", roomId_);
  putOptionalText(f, "userId", userId_);
  putOptionalText(f, "streamId", params_.streamId);
  putOptionalText(f, "callType", params_.callType);
  putOptionalText(f, "businessVhost", params_.businessVhost);
  putOptionalText(f, "mediaHost", params_.mediaHost);
  putOptionalInt(f, "targetVideoFps", params_.targetVideoFps);
  putOptionalInt(f, "targetVideoBitrateKbps", params_.targetVideoBitrateKbps);
  putOptionalInt(f, "targetVideoWidth", params_.targetVideoWidth);
  putOptionalInt(f, "targetVideoHeight", params_.targetVideoHeight);
  putOptionalInt(f, "targetAudioBitrateKbps", params_.targetAudioBitrateKbps);
  putOptionalText(f, "videoCodec", params_.videoCodec);
  putOptionalText(f, "audioCodec", params_.audioCodec);
  f.put("deviceModel", device_.deviceModel);
  f.put("deviceType", device_.deviceKind);
  f.put("osVersion", device_.osVersion);
  f.put("cpuModel", device_.cpuModel);
  f.put("gpuModel", device_.gpuModel);
  f.put("networkType", toWireName(params_.networkType));
  return f;
}

int64_t QoeSession::elapsedLocked() const {
  return std::max<int64_t>(0, clock_->elapsedRealtime() - startElapsedMs_);
}

void QoeSession::emitStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  emitLocked(QoeRecordType::kSessionStart, std::nullopt, startFields());
}

void QoeSession::sample(const QoeFields& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_.load()) {
    RTC_LOG(LS_WARNING) << "[QoE] ignore sample after session end: sessionId=" << sessionId_;
    return;
  }
  emitLocked(QoeRecordType::kPeriodReport, std::nullopt, fields);
}

void QoeSession::event(const std::string& eventType, const QoeFields& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_.load()) {
    RTC_LOG(LS_WARNING) << "[QoE] ignore event after session end: sessionId=" << sessionId_;
    return;
  }
  settleStartupIfNeededLocked(eventType, fields);
  emitLocked(QoeRecordType::kEvent, eventType, fields);
}

void QoeSession::assess(const QoeFields& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_.load()) return;
  QoeFields copy = fields;
  scoreWindowLocked(copy, startWallMs_ + elapsedLocked(), false);
}

void QoeSession::end(const std::string& reason, const QoeFields& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool expected = false;
  if (!ended_.compare_exchange_strong(expected, true)) return;
  QoeFields bag;
  bag.put("durationMs", elapsedLocked());
  bag.put("endReason", reason);
  bag.merge(fields);
  emitLocked(QoeRecordType::kSessionEnd, std::nullopt, bag);
}

void QoeSession::updateSessionField(const std::string& key, QoeValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.put(key, std::move(value));
}

QoeFields QoeSession::mergeSessionFields(const QoeFields& extra) const {
  std::lock_guard<std::mutex> lock(mutex_);
  QoeFields copy = fields_;
  if (!extra.empty()) copy.merge(extra);
  return copy;
}

void QoeSession::emitLocked(QoeRecordType type, const std::optional<std::string>& eventType,
                            const QoeFields& extra) {
  QoeFields f;
  if (type == QoeRecordType::kSessionStart) {
    f = extra;
  } else {
    f = fields_;
    if (!extra.empty()) f.merge(extra);
  }
  const int64_t e = elapsedLocked();
  f.put("elapsedMs", e);
  std::string network = toWireName(params_.networkType);
  if (const QoeValue* n = qoeFind(f, "networkType")) {
    if (const auto* text = std::get_if<std::string>(n)) network = *text;
  }
  if (!network.empty() && network != "UNKNOWN") f.put("networkAvailable", true);
  if (type != QoeRecordType::kEvent) {
    f.put("snapshotSchemaVersion", static_cast<int64_t>(1));
    f.put("sessionStartTs", startWallMs_);
  }
  appendStartupSnapshotLocked(f);
  const uint32_t seq = nextSeq_.fetch_add(1);
  const int64_t ts = startWallMs_ + e;
  if (type == QoeRecordType::kPeriodReport) {
    scoreWindowLocked(f, ts, true);
    putCumulativeLocked(f);
  } else if (type == QoeRecordType::kSessionEnd) {
    cumulativeBufferingMs_ = std::max({cumulativeBufferingMs_, truncatedOrZero(f, "cumulativeBufferingMs"),
                                       truncatedOrZero(f, "bufferingMsTotal")});
    cumulativeAudioFreezeMs_ =
        std::max({cumulativeAudioFreezeMs_, truncatedOrZero(f, "cumulativeAudioFreezeMs"),
                  truncatedOrZero(f, "audioFreezeMsTotal")});
    cumulativeVideoFreezeMs_ =
        std::max({cumulativeVideoFreezeMs_, truncatedOrZero(f, "cumulativeVideoFreezeMs"),
                  truncatedOrZero(f, "videoFreezeMsTotal")});
    appendFinalQualitySnapshotLocked(f, true);
    f.put("qualityRuleVersion", engine_.version());
    f.put("ruleDegraded", engine_.policy().ruleDegraded);
    putCumulativeLocked(f);
    f.put("durationMs", e);
    f.put("summaryCompleteness", "COMPLETE");
    const QoeValue* reason = qoeFind(f, "endReason");
    if (reason == nullptr || qoeIsNone(*reason)) f.put("endReason", "UNKNOWN");
  }
  QoeRecord record;
  record.type = type;
  record.sessionId = sessionId_;
  record.seq = seq;
  record.ts = ts;
  record.sessionType = params_.sessionType;
  if (type == QoeRecordType::kEvent) record.eventType = eventType;
  record.fields = std::move(f);
  if (std::shared_ptr<QoeRecordSink> sink = sink_.lock()) sink->enqueue(record);
}

void QoeSession::putCumulativeLocked(QoeFields& f) const {
  for (int i = 0; i < 4; ++i) {
    f.put(std::string("cumulative") + kGradeNames[i] + "Ms", gradeMs_[i]);
    f.put(std::string("cumulative") + kGradeNames[i] + "Count", gradeCount_[i]);
  }
  f.put("cumulativeBufferingMs", cumulativeBufferingMs_);
  f.put("cumulativeAudioFreezeMs", cumulativeAudioFreezeMs_);
  f.put("cumulativeVideoFreezeMs", cumulativeVideoFreezeMs_);
}

void QoeSession::scoreWindowLocked(QoeFields& f, int64_t windowEndTs, bool advance) {
  int64_t d = 0;
  if (std::optional<double> w = numberField(f, "sampleWindowMs")) d = static_cast<int64_t>(*w);
  if (d < 1) d = windowEndTs - lastWindowEndTs_;
  d = std::max<int64_t>(d, 1);
  f.put("windowDurationMs", d);
  f.put("windowEndTs", windowEndTs);
  f.put("windowStartTs", windowEndTs - d);
  const QoeQualityDecision decision = engine_.evaluate(f, d);
  auto putSide = [&f](const std::string& name, const QoeMetricDecision& side) {
    if (side.eligible && side.quality) f.put(name + "Quality", toWireName(*side.quality));
    f.put(name + "QualityReason", side.reason);
    f.put(name + "QualityEligible", side.eligible);
  };
  putSide("send", decision.send);
  putSide("recv", decision.recv);
  const QoeMetricDecision& w = decision.window;
  if (w.eligible && w.quality) f.put("windowQuality", toWireName(*w.quality));
  f.put("windowQualityReason", w.reason);
  f.put("qualityEligible", w.eligible);
  f.put("qualityExclusionReason", w.eligible ? std::string() : w.reason);
  f.put("qualityRuleVersion", engine_.version());
  f.put("ruleDegraded", engine_.policy().ruleDegraded);
  if (w.value) f.put("windowQualityReasonValue", *w.value);
  if (w.threshold) f.put("windowQualityReasonThreshold", *w.threshold);
  if (w.unit != QoeQualityUnit::kNone) f.put("windowQualityReasonUnit", toWireName(w.unit));

  bool perPeer = false;
  if (const QoeValue* peer = qoeFind(f, "peerUserId")) {
    if (const auto* text = std::get_if<std::string>(peer)) perPeer = hasVisibleByte(*text);
  }
  if (!perPeer) {
    const int64_t rated = qoeRatedWindowDurationMs(f, d);
    if (w.eligible && w.quality && rated > 0) {
      const int q = static_cast<int>(*w.quality);
      gradeMs_[q] += rated;
      gradeCount_[q] += 1;
      recordQualityEvidenceLocked(w, rated, windowEndTs);
    }
    const int64_t buffering = truncatedOrZero(f, "bufferingMs");
    const int64_t audio = truncatedOrZero(f, "audioFreezeMs");
    const int64_t video = truncatedOrZero(f, "videoFreezeMs");
    if (buffering > 0) cumulativeBufferingMs_ += buffering;
    if (audio > 0) cumulativeAudioFreezeMs_ += audio;
    if (video > 0) cumulativeVideoFreezeMs_ += video;
    if (advance) lastWindowEndTs_ = windowEndTs;
  }
  appendFinalQualitySnapshotLocked(f, false);
}

void QoeSession::recordQualityEvidenceLocked(const QoeMetricDecision& decision, int64_t weightMs, int64_t ts) {
  if (!decision.eligible || !decision.quality) return;
  const int64_t weight = weightMs < 2 ? 1 : weightMs;
  QualityEvidence* entry = nullptr;
  for (QualityEvidence& e : evidence_) {
    if (e.quality == *decision.quality && e.reason == decision.reason) entry = &e;
  }
  if (entry == nullptr) {
    QualityEvidence e;
    e.quality = *decision.quality;
    e.reason = decision.reason;
    e.firstTs = e.lastTs = ts;
    evidence_.push_back(e);
    entry = &evidence_.back();
  }
  entry->count += 1;
  entry->totalMs += weight;
  entry->firstTs = std::min(entry->firstTs, ts);
  entry->lastTs = std::max(entry->lastTs, ts);
  if (decision.value && (!entry->value || *entry->value < *decision.value)) {
    entry->value = decision.value;
    entry->threshold = decision.threshold;
    entry->unit = decision.unit;
  }
}

void QoeSession::settleStartupIfNeededLocked(const std::string& eventType, const QoeFields& fields) {
  if (startupDecision_ || sendsOnly(params_.sessionType)) return;
  std::string upper = eventType;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool failed = false;
  if (upper == "PLAY_FAILED") {
    failed = true;
  } else if (upper != "FIRST_VIDEO_FRAME" && upper != "FIRST_AUDIO_FRAME") {
    return;
  }
  std::optional<double> cost = numberField(fields, "startupCostMs");
  if (!cost) cost = numberField(fields, "costMs");
  const QoeMetricDecision d = engine_.evaluateStartupCostMs(cost, failed);
  if (!d.eligible) return;
  startupDecision_ = d;
  startupCostMs_ = cost;
  startupTs_ = startWallMs_ + elapsedLocked();
  const int64_t weight = cost ? std::max<int64_t>(1, static_cast<int64_t>(*cost)) : 1;
  recordQualityEvidenceLocked(d, weight, *startupTs_);
}

void QoeSession::appendStartupSnapshotLocked(QoeFields& f) const {
  if (!startupDecision_) return;
  if (startupCostMs_) f.put("startupCostMs", *startupCostMs_);
  if (startupDecision_->eligible && startupDecision_->quality) {
    f.put("startupQuality", toWireName(*startupDecision_->quality));
  }
  f.put("startupQualityReason", startupDecision_->reason);
  f.put("startupQualityEligible", startupDecision_->eligible);
  if (startupTs_) f.put("startupQualityTs", *startupTs_);
}

void QoeSession::appendFinalQualitySnapshotLocked(QoeFields& f, bool final) const {
  const QualityEvidence* chosen = nullptr;
  for (const QualityEvidence& e : evidence_) {
    if (chosen == nullptr) {
      chosen = &e;
      continue;
    }
    const int q = static_cast<int>(e.quality);
    const int c = static_cast<int>(chosen->quality);
    const int pe = qoeQualityReasonPriority(e.reason);
    const int pc = qoeQualityReasonPriority(chosen->reason);
    if (q > c || (q == c && e.totalMs > chosen->totalMs) ||
        (q == c && e.totalMs == chosen->totalMs && e.count > chosen->count) ||
        (q == c && e.totalMs == chosen->totalMs && e.count == chosen->count && pe > pc) ||
        (q == c && e.totalMs == chosen->totalMs && e.count == chosen->count && pe == pc &&
         e.firstTs < chosen->firstTs)) {
      chosen = &e;
    }
  }
  if (chosen == nullptr) {
    if (final) {
      f.put("qualityEligible", false);
      f.put("qualityExclusionReason", "INSUFFICIENT_METRICS");
    }
    return;
  }
  if (final) {
    f.put("qualityEligible", true);
    f.put("qualityExclusionReason", "");
  }
  f.put("worstQuality", toWireName(chosen->quality));
  f.put("worstQualityReason", chosen->reason);
  f.put("finalQuality", toWireName(chosen->quality));
  f.put("finalQualityReason", chosen->reason);
  f.put("finalQualityReasonFirstTs", chosen->firstTs);
  f.put("finalQualityReasonLastTs", chosen->lastTs);
  if (chosen->value) f.put("finalQualityReasonValue", *chosen->value);
  if (chosen->threshold) f.put("finalQualityReasonThreshold", *chosen->threshold);
  if (chosen->unit != QoeQualityUnit::kNone) f.put("finalQualityReasonUnit", toWireName(chosen->unit));
}

QoeSessionManager::QoeSessionManager(std::weak_ptr<QoeRecordSink> sink, const QoeSessionDefaults* defaults,
                                     std::function<QoeDeviceInfo()> deviceInfoProvider,
                                     std::shared_ptr<QoeClock> clock, std::function<std::string()> idGenerator,
                                     std::function<QoeQualityPolicy()> policyProvider)
    : sink_(std::move(sink)),
      defaults_(defaults),
      deviceInfoProvider_(std::move(deviceInfoProvider)),
      clock_(std::move(clock)),
      idGenerator_(idGenerator ? std::move(idGenerator) : std::function<std::string()>(generateUuidV4)),
      policyProvider_(policyProvider ? std::move(policyProvider)
                                     : std::function<QoeQualityPolicy()>([] { return QoeQualityPolicy(); })) {}

std::unique_ptr<QoeSession> QoeSessionManager::startSession(const QoeSessionParams& params) const {
  std::optional<std::string> userId;
  std::optional<std::string> roomId;
  if (params.sessionType == QoeSessionType::kRtcCall) {
    userId = params.userId ? params.userId : (defaults_ ? defaults_->defaultUserId() : std::nullopt);
    roomId = params.roomId ? params.roomId : (defaults_ ? defaults_->defaultRoomId() : std::nullopt);
  }
  std::string id = idGenerator_();
  QoeDeviceInfo device = deviceInfoProvider_ ? deviceInfoProvider_() : QoeDeviceInfo();
  const int64_t startElapsed = clock_->elapsedRealtime();
  QoeQualityPolicy policy = policyProvider_();
  auto session = std::make_unique<QoeSession>(std::move(id), params, std::move(userId), std::move(roomId),
                                              std::move(device), startElapsed, clock_, sink_, std::move(policy));
  session->emitStart();
  return session;
}

}  // namespace orvan::qoe
