#include "qoe/qoe_vod_binder.h"

#include "qoe/qoe_binder_support.h"

#include <chrono>

#include "internal/webrtc_compat.h"

namespace orvan::qoe {
namespace {

constexpr int64_t kMinPeriodMs = 1000;

}  // namespace

QoeVodBinder::QoeVodBinder(ManagerGetter sessionManagerGetter, std::function<int64_t()> clockFn)
    : sessionManagerGetter_(std::move(sessionManagerGetter)), clockFn_(std::move(clockFn)) {
  tracker_.reset(true);
}

int64_t QoeVodBinder::now() const { return qoeBinderNow(clockFn_); }

QoeFields QoeVodBinder::withState(const QoeFields& fields) const { return qoeWithState(tracker_, fields); }

void QoeVodBinder::start(const std::string& url, const std::string& sourceKind) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_) endLocked("SWITCH", -1, -1);
  std::shared_ptr<QoeSessionManager> manager = sessionManagerGetter_ ? sessionManagerGetter_() : nullptr;
  if (!manager) return;
  firstVideoSeen_ = firstAudioSeen_ = playStarted_ = false;
  mediaExpected_ = true;
  startedAtMs_ = now();
  firstFrameCostMs_.reset();
  videoWidth_.reset();
  videoHeight_.reset();
  videoFps_.reset();
  prevBufferingMs_.reset();
  prevBufferingCount_.reset();
  terminalFailure_.reset();
  bufferingStartedAtMs_.reset();
  videoCodec_.clear();
  mediaInfoReported_ = audioCodecReported_ = false;
  decoderTelemetry_.clear();
  windowAccumulator_.reset();
  tracker_.reset(true);
  windowStartMs_ = bufferingMsTotal_ = loopCount_ = loopPlayedMs_ = 0;
  bufferingCountTotal_ = seekCount_ = errorCount_ = 0;
  QoeSessionParams params;
  params.sessionType = QoeSessionType::kVodPlay;
  params.protocol = sourceKind.empty() ? "VOD_HTTP" : sourceKind;
  params.role = "audience";
  if (!url.empty()) params.streamId = sanitizeStreamId(url);
  session_ = manager->startSession(params);
  session_->event("PREPARE", withState(QoeFields()));
}

void QoeVodBinder::onPlaying() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  if (!mediaExpected_) {
    mediaExpected_ = true;
    tracker_.setMediaExpected(true, now());
    windowAccumulator_.reset();
    windowStartMs_ = 0;
    QoeFields f;
    f.put("mediaExpected", true);
    session_->event("MEDIA_EXPECTATION_CHANGED", withState(f));
  }
  if (!playStarted_) {
    playStarted_ = true;
    tracker_.markTransportReady();
    QoeFields f;
    f.put("costMs", std::max<int64_t>(0, now() - startedAtMs_));
    session_->event("PLAY_START", withState(f));
  }
}

void QoeVodBinder::onPaused() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || !mediaExpected_) return;
  const int64_t t = now();
  const QoeFields outage = tracker_.consumeOutageDelta(t);
  std::optional<QoeFields> tail = windowAccumulator_.drain(t, 1000, true);
  if (tail && firstVideoSeen_) {
    tail->merge(outage);
    session_->assess(*tail);
  }
  windowStartMs_ = 0;
  mediaExpected_ = false;
  tracker_.setMediaExpected(false, t);
  QoeFields f;
  f.put("mediaExpected", false);
  session_->event("MEDIA_EXPECTATION_CHANGED", withState(f));
}

void QoeVodBinder::onFirstVideoFrame(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || firstVideoSeen_) return;
  firstVideoSeen_ = true;
  const int64_t t = now();
  firstFrameCostMs_ = static_cast<int32_t>(std::max<int64_t>(0, t - startedAtMs_));
  tracker_.markTransportReady();
  tracker_.markMediaFlowing(t);
  if (width >= 1) videoWidth_ = width;
  if (height >= 1) videoHeight_ = height;
  QoeFields f;
  f.put("width", static_cast<int64_t>(width));
  f.put("height", static_cast<int64_t>(height));
  f.put("costMs", static_cast<int64_t>(*firstFrameCostMs_));
  session_->event("FIRST_VIDEO_FRAME", withState(f));
}

void QoeVodBinder::onFirstAudioFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || firstAudioSeen_) return;
  firstAudioSeen_ = true;
  const int64_t t = now();
  tracker_.markTransportReady();
  tracker_.markMediaFlowing(t);
  QoeFields f;
  f.put("costMs", std::max<int64_t>(0, t - startedAtMs_));
  session_->event("FIRST_AUDIO_FRAME", withState(f));
}

bool QoeVodBinder::onMediaInfo(const MediaInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return false;
  if (videoCodec_.empty() && !info.videoCodec.empty()) {
    videoCodec_ = info.videoCodec;
    session_->updateSessionField("videoCodec", videoCodec_);
  }
  if (!audioCodecReported_ && !info.audioCodec.empty()) {
    audioCodecReported_ = true;
    session_->updateSessionField("audioCodec", info.audioCodec);
  }
  if (info.width >= 1) videoWidth_ = info.width;
  if (info.height >= 1) videoHeight_ = info.height;
  if (info.fps >= 1) videoFps_ = info.fps;
  const bool wasReported = mediaInfoReported_;
  decoderTelemetry_.update(session_.get(), info.decoderName, info.decoderFallbackReason, info.decodeStrategy);
  if (!wasReported && isRealImplName(info.decoderName)) {
    mediaInfoReported_ = true;
    std::string label = composeCodecLabel(videoCodec_, decoderLabel(info.decoderName, false));
    if (!info.decoderFallbackReason.empty()) label += " [\xE5\x9B\x9E\xE9\x80\x80: " + info.decoderFallbackReason + "]";
    session_->updateSessionField("videoCodec", label);
    session_->event("MEDIA_INFO", withState(QoeFields()));
    RTC_LOG(LS_WARNING) << "[QoE] VOD media info: videoCodec=" << label << " audioCodec=" << info.audioCodec
                        << " videoDecoder=" << info.decoderName << " " << info.width << "x" << info.height << "@"
                        << info.fps;
  }
  return mediaInfoReported_;
}

void QoeVodBinder::onSample(const SampleInput& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const int64_t t = now();
  const std::optional<double> bufferingMs = qoeCumulativeDelta(s.bufferingMsCumulative, prevBufferingMs_);
  std::optional<double> count;
  if (s.bufferingCountCumulative) count = static_cast<double>(*s.bufferingCountCumulative);
  std::optional<double> bufferingCount = qoeCumulativeDelta(count, prevBufferingCount_);
  if ((s.videoBitrateKbps && *s.videoBitrateKbps > 0) || (s.audioBitrateKbps && *s.audioBitrateKbps >= 1)) {
    tracker_.markMediaFlowing(t);
  }
  if (s.width) videoWidth_ = s.width;
  if (s.height) videoHeight_ = s.height;
  if (s.fps) videoFps_ = s.fps;
  if (!mediaExpected_ || !(firstVideoSeen_ || firstAudioSeen_)) {
    windowStartMs_ = 0;
    windowAccumulator_.reset();
    return;
  }
  QoeFields f;
  qoePutInt(f, "recvVideoWidth", videoWidth_);
  qoePutInt(f, "recvVideoHeight", videoHeight_);
  qoePutInt(f, "recvVideoFps", videoFps_);
  qoePutInt(f, "recvVideoBitrateKbps", s.videoBitrateKbps);
  qoePutInt(f, "recvAudioBitrateKbps", s.audioBitrateKbps);
  if (bufferingMs) f.put("bufferingMs", static_cast<int64_t>(*bufferingMs + 0.5));
  if (bufferingCount) f.put("bufferingCount", static_cast<int64_t>(*bufferingCount + 0.5));
  if (s.appCpu) f.put("appCpu", *s.appCpu);
  if (s.systemCpu) f.put("systemCpu", *s.systemCpu);
  putMemoryMb(f, s.memoryMb);
  putNetworkType(f, s.networkType);
  f.merge(tracker_.currentFields());
  windowAccumulator_.observe(f, t, windowStartMs_ != 0 || (bufferingMs && *bufferingMs > 0));
  if (windowStartMs_ == 0) {
    windowStartMs_ = t;
    windowAccumulator_.anchor(t);
    return;
  }
  if (windowAccumulator_.elapsedMs(t) < std::max(s.periodMs, kMinPeriodMs)) return;
  std::optional<QoeFields> w = windowAccumulator_.drain(t, 0, false);
  windowStartMs_ = t;
  windowAccumulator_.anchor(t);
  if (w) {
    w->merge(tracker_.sampleFields(t));
    session_->sample(*w);
  }
}

void QoeVodBinder::onBufferingStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  bufferingStartedAtMs_ = now();
  session_->event("BUFFERING_START", withState(QoeFields()));
}

void QoeVodBinder::onBufferingEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const int64_t d = bufferingStartedAtMs_ ? std::max<int64_t>(0, now() - *bufferingStartedAtMs_) : 0;
  bufferingStartedAtMs_.reset();
  bufferingMsTotal_ += d;
  bufferingCountTotal_ += 1;
  QoeFields f;
  f.put("durationMs", d);
  session_->event("BUFFERING_END", withState(f));
}

void QoeVodBinder::onSeek(int64_t fromMs, int64_t toMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  seekCount_ += 1;
  QoeFields f;
  f.put("fromMs", fromMs);
  f.put("toMs", toMs);
  session_->event("SEEK", f);
}

void QoeVodBinder::onLoopComplete(int64_t loopIndex, int64_t roundMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  loopCount_ = loopIndex;
  QoeFields f;
  f.put("loopIndex", loopIndex);
  if (roundMs >= 1) {
    loopPlayedMs_ += roundMs;
    f.put("roundMs", roundMs);
  }
  session_->event("LOOP_ONCE_COMPLETE", f);
}

void QoeVodBinder::onError(int32_t code, const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  errorCount_ += 1;
  QoeFailureContext c = QoeFailureContext::fromSdkError(code, QoeSessionType::kVodPlay);
  c.ensureFailureId();
  session_->event("ERROR", withState(c.eventFields(false)));
  terminalLocked(c);
}

void QoeVodBinder::fail() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeFailureContext c = QoeFailureContext::fromState("PLAYBACK_FAILED", "PLAYBACK");
  c.ensureFailureId();
  session_->event("ERROR", withState(c.eventFields(false)));
  terminalLocked(c);
}

void QoeVodBinder::terminalLocked(const QoeFailureContext& context) {
  QoeFailureContext c = context;
  c.ensureFailureId();
  terminalFailure_ = c;
  tracker_.markFailed(now());
  session_->event("PLAY_FAILED", withState(c.eventFields(false)));
  endLocked("ERROR", -1, -1);
}

void QoeVodBinder::stop(const std::string& reason, int64_t positionMs, int64_t durationMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  endLocked(reason, positionMs, durationMs);
}

void QoeVodBinder::settleTailLocked(QoeFields& fields) {
  const int64_t t = now();
  const QoeFields outage = tracker_.consumeOutageDelta(t);
  std::optional<QoeFields> tail = windowAccumulator_.drain(t, 1000, true);
  if (tail && mediaExpected_ && firstVideoSeen_) {
    tail->merge(outage);
    session_->assess(*tail);
  }
  windowStartMs_ = 0;
  fields.merge(tracker_.currentFields());
  fields.merge(outage);
}

void QoeVodBinder::endLocked(const std::string& reason, int64_t positionMs, int64_t durationMs) {
  if (!session_) return;
  QoeFields fields;
  settleTailLocked(fields);
  if (firstFrameCostMs_) fields.put("firstFrameCostMs", static_cast<int64_t>(*firstFrameCostMs_));
  fields.put("bufferingMsTotal", bufferingMsTotal_);
  fields.put("bufferingCountTotal", static_cast<int64_t>(bufferingCountTotal_));
  fields.put("seekCount", static_cast<int64_t>(seekCount_));
  fields.put("errorCount", static_cast<int64_t>(errorCount_));
  if (positionMs >= 0) fields.put("playPositionMs", positionMs);
  if (durationMs >= 0) fields.put("mediaDurationMs", durationMs);
  if (loopCount_ >= 1) {
    fields.put("loopCount", loopCount_);
    fields.put("totalPlayedMs", loopPlayedMs_ + std::max<int64_t>(0, positionMs));
  }
  const std::string why = reason.empty() ? "USER_STOP" : reason;
  if (why == "ERROR" && terminalFailure_) {
    fields.merge(terminalFailure_->sessionFields());
    fields.put("playErrorCode", terminalFailure_->errorCode);
  }
  session_->end(why, fields);
  session_.reset();
  windowAccumulator_.reset();
  terminalFailure_.reset();
  bufferingStartedAtMs_.reset();
  mediaExpected_ = true;
}

}  // namespace orvan::qoe
