#include "qoe/qoe_live_binder.h"

#include "qoe/qoe_binder_support.h"

#include <chrono>

namespace orvan::qoe {
namespace {

constexpr int64_t kMinPeriodMs = 1000;

int64_t rounded(double v) { return static_cast<int64_t>(v + 0.5); }

}  // namespace

QoeLiveBinder::QoeLiveBinder(ManagerGetter sessionManagerGetter, std::function<int64_t()> clockFn)
    : sessionManagerGetter_(std::move(sessionManagerGetter)), clockFn_(std::move(clockFn)) {
  tracker_.reset(true);
}

int64_t QoeLiveBinder::now() const { return qoeBinderNow(clockFn_); }

bool QoeLiveBinder::hasSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ != nullptr;
}

QoeFields QoeLiveBinder::withState(const QoeFields& fields) const { return qoeWithState(tracker_, fields); }

void QoeLiveBinder::start(const StartInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_) endLocked("SWITCH");
  std::shared_ptr<QoeSessionManager> manager = sessionManagerGetter_ ? sessionManagerGetter_() : nullptr;
  if (!manager) return;
  push_ = info.push;
  rtc_ = info.rtc;
  startedAtMs_ = now();
  connected_ = firstVideoSeen_ = firstAudioSeen_ = reconnecting_ = false;
  firstFrameCostMs_.reset();
  prevVideoFreezeMs_.reset();
  prevAudioFreezeMs_.reset();
  prevBufferingMs_.reset();
  prevBufferingCount_.reset();
  windowAccumulator_.reset();
  tracker_.reset(true);
  windowStartMs_ = reconnectStartedAtMs_ = 0;
  reconnectCount_ = 0;
  bufferingCountTotal_ = bufferingMsTotal_ = 0;
  lastError_.reset();
  reconnectFailure_.reset();
  terminalFailure_.reset();
  videoCodec_.clear();
  audioCodec_.clear();
  decoderName_.clear();
  videoCodecLabel_.clear();
  decoderTelemetry_.clear();
  QoeSessionParams params;
  sessionType_ = rtc_ ? (push_ ? QoeSessionType::kRtcPush : QoeSessionType::kRtcPull)
                      : (push_ ? QoeSessionType::kRtmpPush : QoeSessionType::kRtmpPull);
  params.sessionType = sessionType_;
  params.protocol = rtc_ ? (push_ ? "WHIP" : "WHEP") : "RTMP";
  params.role = push_ ? "broadcaster" : "audience";
  if (!info.streamId.empty()) params.streamId = sanitizeStreamId(info.streamId);
  if (!info.businessVhost.empty()) params.businessVhost = info.businessVhost;
  if (!info.mediaHost.empty()) params.mediaHost = info.mediaHost;
  if (!info.noVideoTargets) {
    params.targetVideoFps = info.targetVideoFps;
    params.targetVideoBitrateKbps = info.targetVideoBitrateKbps;
    params.targetVideoWidth = info.targetVideoWidth;
    params.targetVideoHeight = info.targetVideoHeight;
  }
  params.targetAudioBitrateKbps = info.targetAudioBitrateKbps;
  params.networkType = info.networkType;
  session_ = manager->startSession(params);
  event(push_ ? "PUSH_START" : "PLAY_START", QoeFields());
}

void QoeLiveBinder::onConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const int64_t t = now();
  if (reconnecting_) {
    tracker_.markTransportReady();
    if (push_) tracker_.markMediaFlowing(t);
    reconnecting_ = false;
    reconnectFailure_.reset();
    lastError_.reset();
    QoeFields f;
    f.put("costMs", std::max<int64_t>(0, t - reconnectStartedAtMs_));
    event("RECONNECT_SUCCESS", f);
  }
  if (!connected_) {
    connected_ = true;
    lastError_.reset();
    tracker_.markTransportReady();
    if (push_) {
      tracker_.markMediaFlowing(t);
      QoeFields f;
      f.put("costMs", std::max<int64_t>(0, t - startedAtMs_));
      event("PUSH_SUCCESS", f);
    }
  }
}

void QoeLiveBinder::onFirstVideoFrame(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || firstVideoSeen_) return;
  firstVideoSeen_ = true;
  const int64_t t = now();
  firstFrameCostMs_ = std::max<int64_t>(0, t - startedAtMs_);
  tracker_.markTransportReady();
  tracker_.markMediaFlowing(t);
  QoeFields f;
  f.put("width", static_cast<int64_t>(width));
  f.put("height", static_cast<int64_t>(height));
  f.put("costMs", *firstFrameCostMs_);
  event("FIRST_VIDEO_FRAME", f);
}

void QoeLiveBinder::onFirstAudioFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || push_ || firstAudioSeen_) return;
  firstAudioSeen_ = true;
  const int64_t t = now();
  tracker_.markTransportReady();
  tracker_.markMediaFlowing(t);
  QoeFields f;
  f.put("costMs", std::max<int64_t>(0, t - startedAtMs_));
  event("FIRST_AUDIO_FRAME", f);
}

void QoeLiveBinder::onReconnect(int32_t attempt) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || reconnecting_) return;
  reconnecting_ = true;
  reconnectStartedAtMs_ = now();
  reconnectCount_ += 1;
  tracker_.markReconnectStarted(reconnectStartedAtMs_);
  const int64_t a = attempt > 0 ? attempt : reconnectCount_;
  QoeFields f;
  f.put("attempt", a);
  if (lastError_) {
    QoeFailureContext c = *lastError_;
    c.ensureFailureId();
    c.reconnectAttempt = a;
    reconnectFailure_ = c;
    f.merge(c.eventFields(true));
  } else {
    reconnectFailure_.reset();
  }
  event("RECONNECT_START", f);
}

void QoeLiveBinder::onError(int32_t code, const std::string& message, bool fatal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  // Only the code is recorded: the message is free text that may name the
  // address played or pushed (and the runtime drops any record holding one).
  (void)message;
  QoeFailureContext c = QoeFailureContext::fromSdkError(code, sessionType_);
  c.ensureFailureId();
  lastError_ = c;
  event("ERROR", c.eventFields(reconnecting_));
  if (fatal) failLocked();
}

void QoeLiveBinder::fail(const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_) failLocked();
}

void QoeLiveBinder::failLocked() {
  const bool hadError = lastError_.has_value();
  QoeFailureContext c;
  if (reconnecting_) {
    c = QoeFailureContext::fromState("RECONNECT_FAILED", "");
    c.applyReconnectRoot(reconnectFailure_ ? &*reconnectFailure_ : (lastError_ ? &*lastError_ : nullptr));
  } else if (hadError) {
    c = *lastError_;
  } else if (push_) {
    c = QoeFailureContext::fromState("INTERNAL_ERROR", "PUBLISH");
  } else {
    c = QoeFailureContext::fromState("PLAYBACK_FAILED", "PLAYBACK");
  }
  c.ensureFailureId();
  terminalFailure_ = c;
  reconnecting_ = false;
  reconnectFailure_.reset();
  tracker_.markFailed(now());
  if (!hadError) event("ERROR", c.eventFields(false));
  event(push_ ? "PUSH_FAILED" : "PLAY_FAILED", c.eventFields(false));
  endLocked("ERROR");
}

void QoeLiveBinder::stop(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  endLocked(reason);
}

void QoeLiveBinder::settleTailLocked(QoeFields& fields) {
  const int64_t t = now();
  const QoeFields outage = tracker_.consumeOutageDelta(t);
  std::optional<QoeFields> tail = windowAccumulator_.drain(t, 1000, true);
  const bool started = push_ ? connected_ : (firstVideoSeen_ || firstAudioSeen_);
  if (tail && started) {
    tail->merge(outage);
    session_->assess(*tail);
  }
  windowStartMs_ = 0;
  fields.merge(tracker_.currentFields());
  fields.merge(outage);
}

void QoeLiveBinder::endLocked(const std::string& reason) {
  if (!session_) return;
  QoeFields fields;
  settleTailLocked(fields);
  if (firstFrameCostMs_) fields.put("firstFrameCostMs", *firstFrameCostMs_);
  fields.put("reconnectCount", static_cast<int64_t>(reconnectCount_));
  if (!push_) {
    fields.put("bufferingCountTotal", bufferingCountTotal_);
    fields.put("bufferingMsTotal", bufferingMsTotal_);
  }
  const std::string why = reason.empty() ? "USER_STOP" : reason;
  if (terminalFailure_) {
    fields.merge(terminalFailure_->sessionFields());
  } else if (why == "ERROR" && lastError_) {
    fields.merge(lastError_->sessionFields());
  }
  session_->end(why, fields);
  session_.reset();
  windowAccumulator_.reset();
  lastError_.reset();
  reconnectFailure_.reset();
  terminalFailure_.reset();
  reconnecting_ = false;
}

void QoeLiveBinder::onSample(const SampleInput& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const int64_t t = now();
  // Codecs and decoder.
  if (!s.videoCodec.empty()) videoCodec_ = normalizeCodecName(s.videoCodec);
  if (!s.audioCodec.empty()) {
    const std::string n = normalizeCodecName(s.audioCodec);
    if (n != audioCodec_) {
      audioCodec_ = n;
      session_->updateSessionField("audioCodec", n);
    }
  }
  if (isRealImplName(s.decoderName)) decoderName_ = s.decoderName;
  const std::string d = isRealImplName(decoderName_) ? decoderLabel(decoderName_, push_) : std::string();
  const std::string label = composeCodecLabel(videoCodec_, d);
  if (!label.empty() && label != videoCodecLabel_) {
    videoCodecLabel_ = label;
    session_->updateSessionField("videoCodec", label);
  }
  if (!push_) decoderTelemetry_.update(session_.get(), s.decoderName, s.decoderFallbackReason, s.decodeStrategy);
  // Deltas of the cumulative counters.
  const std::optional<double> videoFreeze = qoeCumulativeDelta(s.videoFreezeMsCumulative, prevVideoFreezeMs_);
  const std::optional<double> audioFreeze = qoeCumulativeDelta(s.audioFreezeMsCumulative, prevAudioFreezeMs_);
  const std::optional<double> bufferingMs = qoeCumulativeDelta(s.bufferingMsCumulative, prevBufferingMs_);
  std::optional<double> count;
  if (s.bufferingCountCumulative) count = static_cast<double>(*s.bufferingCountCumulative);
  const std::optional<double> bufferingCount = qoeCumulativeDelta(count, prevBufferingCount_);
  // The gate: a pull reports once it has seen media.
  std::string prefix = "send";
  if (!push_) {
    const bool started = firstVideoSeen_ || firstAudioSeen_;
    if (started) {
      if (bufferingMs) bufferingMsTotal_ += rounded(*bufferingMs);
      if (bufferingCount) bufferingCountTotal_ += rounded(*bufferingCount);
    }
    if ((s.videoBitrateKbps && *s.videoBitrateKbps > 0) || (s.audioBitrateKbps && *s.audioBitrateKbps >= 1)) {
      tracker_.markMediaFlowing(t);
    }
    if (!started) {
      windowStartMs_ = 0;
      windowAccumulator_.reset();
      return;
    }
    prefix = "recv";
  }
  QoeFields f;
  qoePutInt(f, prefix + "VideoFps", s.fps);
  qoePutInt(f, prefix + "VideoWidth", s.width);
  qoePutInt(f, prefix + "VideoHeight", s.height);
  qoePutInt(f, prefix + "VideoBitrateKbps", s.videoBitrateKbps);
  qoePutInt(f, prefix + "AudioBitrateKbps", s.audioBitrateKbps);
  if (s.rttMs && *s.rttMs >= 0) f.put("rttMs", rounded(*s.rttMs));
  if (s.lossPct) f.put(push_ ? "uplinkLoss" : "downlinkLoss", *s.lossPct);
  if (!push_) qoePutInt(f, "downlinkJitterMs", s.jitterMs);
  if (videoFreeze) f.put("videoFreezeMs", rounded(*videoFreeze));
  if (audioFreeze) f.put("audioFreezeMs", rounded(*audioFreeze));
  if (!push_) {
    qoePutInt(f, "renderFps", s.renderFps);
    qoePutInt(f, "tcpSpeedKbps", s.tcpSpeedKbps);
    if (bufferingMs) f.put("bufferingMs", rounded(*bufferingMs));
    if (bufferingCount) f.put("bufferingCount", rounded(*bufferingCount));
  }
  if (!s.mediaRemoteIp.empty()) {
    f.put("mediaRemoteIp", s.mediaRemoteIp);
    qoePutInt(f, "mediaRemotePort", s.mediaRemotePort);
    if (!s.mediaTransport.empty()) f.put("mediaTransport", s.mediaTransport);
    f.put("endpointSource", s.endpointSource.empty() ? std::string("WEBRTC_ICE") : s.endpointSource);
  }
  if (!s.qualityLimitation.empty()) f.put("qualityLimitation", s.qualityLimitation);
  if (s.appCpu) f.put("appCpu", *s.appCpu);
  if (s.systemCpu) f.put("systemCpu", *s.systemCpu);
  putMemoryMb(f, s.memoryMb);
  if (s.threadCount) f.putOptional("threadCount", static_cast<int64_t>(*s.threadCount));
  putNetworkType(f, s.networkType);
  f.merge(tracker_.currentFields());
  const bool evidence = windowStartMs_ != 0 || (bufferingMs && *bufferingMs > 0) ||
                        (bufferingCount && *bufferingCount > 0);
  windowAccumulator_.observe(f, t, evidence);
  if (windowStartMs_ == 0) {
    windowStartMs_ = t;
    windowAccumulator_.anchor(t);
    return;
  }
  const int64_t period = std::max(s.periodMs, kMinPeriodMs);
  if (windowAccumulator_.elapsedMs(t) < period) return;
  std::optional<QoeFields> w = windowAccumulator_.drain(t, 0, false);
  windowStartMs_ = t;
  windowAccumulator_.anchor(t);
  if (w) {
    w->merge(tracker_.sampleFields(t));
    session_->sample(*w);
  }
}

}  // namespace orvan::qoe
