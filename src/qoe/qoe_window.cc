#include "qoe/qoe_window.h"

#include <algorithm>
#include <cmath>

namespace orvan::qoe {
namespace {

bool isSummed(const std::string& key) {
  return key == "bufferingMs" || key == "audioFreezeMs" || key == "videoFreezeMs" || key == "droppedFrames" ||
         key == "bufferingCount" || key == "mediaUnavailableMs" || key == "reconnectDowntimeMs";
}

bool isPeaked(const std::string& key) { return key == "rttMs" || key == "uplinkLoss" || key == "downlinkLoss"; }

}  // namespace

void QoeWindowAccumulator::anchor(int64_t nowMs) {
  if (anchored_) return;
  anchored_ = true;
  anchorMs_ = nowMs;
}

int64_t QoeWindowAccumulator::elapsedMs(int64_t nowMs) const {
  return anchored_ ? std::max<int64_t>(0, nowMs - anchorMs_) : 0;
}

bool QoeWindowAccumulator::fieldsHaveQualityEvidence(const QoeFields& fields) {
  if (const QoeValue* expected = qoeFind(fields, "mediaExpected")) {
    if (const auto* b = std::get_if<bool>(expected); b != nullptr && !*b) return false;
  }
  for (const char* key : {"rttMs", "uplinkLoss", "downlinkLoss", "audioFreezeMs", "videoFreezeMs", "bufferingMs"}) {
    if (qoeValidMetric(fields, key)) return true;
  }
  return false;
}

void QoeWindowAccumulator::observe(const QoeFields& fields, int64_t nowMs, bool evidenceAllowed) {
  anchor(nowMs);
  if (evidenceAllowed && fieldsHaveQualityEvidence(fields)) evidence_ = true;
  for (const auto& [key, value] : fields.entries()) {
    if (isSummed(key)) {
      const std::optional<double> v = qoeValidMetric(fields, key);
      if (!v) continue;
      auto it = sums_.find(key);
      if (it == sums_.end()) {
        const QoeValue* first = qoeFind(fields, key);
        sums_[key] = Sum{*v, std::holds_alternative<double>(*first)};
      } else {
        it->second.total += *v;
      }
    } else if (isPeaked(key)) {
      const std::optional<double> v = qoeValidMetric(fields, key);
      if (!v) continue;
      auto it = peaks_.find(key);
      if (it == peaks_.end() || *v > it->second) {
        peaks_[key] = *v;
        peakValues_[key] = *qoeFind(fields, key);
      }
    } else if (key == "sampleWindowMs") {
      continue;
    } else if (!qoeIsNone(value)) {
      if (fields.isOptional(key)) {
        latest_.putOptional(key, value);
      } else {
        latest_.put(key, value);
      }
    }
  }
}

std::optional<QoeFields> QoeWindowAccumulator::drain(int64_t nowMs, int64_t minWindowMs, bool requireEvidence) {
  if (!anchored_) return std::nullopt;
  const int64_t elapsed = std::max<int64_t>(0, nowMs - anchorMs_);
  if (elapsed < minWindowMs || (requireEvidence && !evidence_)) {
    reset();
    return std::nullopt;
  }
  QoeFields result = latest_;
  for (const auto& [key, sum] : sums_) {
    if (sum.isDouble) {
      result.put(key, sum.total);
    } else {
      result.put(key, static_cast<int64_t>(std::llround(sum.total)));
    }
  }
  for (const auto& [key, value] : peakValues_) result.put(key, value);
  result.put("sampleWindowMs", std::max<int64_t>(nowMs - anchorMs_, 1));
  reset();
  return result;
}

void QoeWindowAccumulator::reset() {
  anchored_ = false;
  anchorMs_ = 0;
  evidence_ = false;
  latest_ = QoeFields();
  sums_.clear();
  peakValues_.clear();
  peaks_.clear();
}

void QoeMediaStateTracker::openOutage(int64_t t) {
  outageOpen_ = true;
  outageStart_ = t;
}

void QoeMediaStateTracker::closeOutage(int64_t t) {
  if (!outageOpen_) return;
  outageTotal_ += std::max<int64_t>(0, t - outageStart_);
  outageOpen_ = false;
  outageStart_ = 0;
}

void QoeMediaStateTracker::reset(bool mediaExpected) {
  connection_ = "CONNECTING";
  media_ = "STALLED";
  mediaExpected_ = mediaExpected;
  generation_ = 0;
  outageOpen_ = false;
  outageStart_ = outageTotal_ = outageReported_ = 0;
}

void QoeMediaStateTracker::markConnected() {
  if (connection_ == "CONNECTING") connection_ = "CONNECTED";
}

void QoeMediaStateTracker::markReconnectStarted(int64_t nowMs) {
  if (connection_ == "RECONNECTING" || connection_ == "RECOVERING") return;
  generation_ += 1;
  connection_ = "RECONNECTING";
  media_ = "STALLED";
  if (mediaExpected_) openOutage(nowMs);
}

void QoeMediaStateTracker::markRoundStarted(int64_t nowMs) {
  if (connection_ != "RECOVERING") {
    markReconnectStarted(nowMs);
    return;
  }
  generation_ += 1;
  connection_ = "RECONNECTING";
  media_ = "STALLED";
  if (mediaExpected_ && !outageOpen_) openOutage(nowMs);
}

void QoeMediaStateTracker::markTransportReady() {
  if (connection_ == "RECONNECTING") connection_ = "RECOVERING";
}

std::optional<std::pair<int64_t, int64_t>> QoeMediaStateTracker::markMediaFlowing(int64_t nowMs) {
  connection_ = "CONNECTED";
  media_ = "FLOWING";
  if (!outageOpen_) return std::nullopt;
  const int64_t d = std::max<int64_t>(0, nowMs - outageStart_);
  closeOutage(nowMs);
  return std::make_pair(generation_, d);
}

void QoeMediaStateTracker::noteMediaDuringReconnect(bool flowing, int64_t nowMs) {
  if (flowing) {
    media_ = "FLOWING";
    closeOutage(nowMs);
  } else {
    media_ = "STALLED";
    if (mediaExpected_ && !outageOpen_) openOutage(nowMs);
  }
}

bool QoeMediaStateTracker::setMediaExpected(bool expected, int64_t nowMs) {
  if (expected == mediaExpected_) return false;
  if (expected) {
    media_ = "STALLED";
    if (connection_ == "RECONNECTING" || connection_ == "RECOVERING") openOutage(nowMs);
  } else {
    closeOutage(nowMs);
  }
  mediaExpected_ = expected;
  return true;
}

void QoeMediaStateTracker::markFailed(int64_t nowMs) {
  closeOutage(nowMs);
  connection_ = "FAILED";
  media_ = "STALLED";
}

bool QoeMediaStateTracker::awaitingFirstMedia() const {
  return media_ == "STALLED" && generation_ == 0 && !outageOpen_;
}

QoeFields QoeMediaStateTracker::currentFields() const {
  QoeFields f;
  f.put("connectionState", connection_);
  f.put("mediaState", mediaExpected_ ? media_ : std::string("NO_MEDIA_EXPECTED"));
  f.put("connectionGeneration", generation_);
  f.put("mediaExpected", mediaExpected_);
  return f;
}

QoeFields QoeMediaStateTracker::consumeOutageDelta(int64_t nowMs) {
  int64_t current = outageTotal_;
  if (outageOpen_) current += std::max<int64_t>(0, nowMs - outageStart_);
  const int64_t delta = std::max<int64_t>(0, current - outageReported_);
  outageReported_ = current;
  QoeFields f;
  f.put("mediaUnavailableMs", delta);
  f.put("reconnectDowntimeMs", delta);
  return f;
}

QoeFields QoeMediaStateTracker::sampleFields(int64_t nowMs) {
  QoeFields f = currentFields();
  f.merge(consumeOutageDelta(nowMs));
  return f;
}

}  // namespace orvan::qoe
