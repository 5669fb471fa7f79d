#include "qoe/qoe_call_binder.h"

#include "qoe/qoe_binder_support.h"
#include "wire/utf8_text.h"

#include <algorithm>
#include <chrono>

namespace orvan::qoe {
namespace {

const std::string kCallBaselineKey = std::string("\x1F") + "pc";
constexpr int64_t kMinPeriodMs = 1000;
constexpr size_t kMaxDecoderNameBytes = 64;

std::string reconnectKey(const std::string& scope, const std::string& peer) {
  return peer.empty() ? scope : scope + '\x1F' + peer;
}

std::string mediaStateKey(const std::string& peer, const char* kind) { return peer + '\x1F' + kind; }

int64_t rounded(double v) { return static_cast<int64_t>(v + 0.5); }

double lossPercent(uint64_t lost, uint64_t total) {
  return std::min(static_cast<double>(lost) * 100.0 / static_cast<double>(total), 100.0);
}

}  // namespace

QoeCallBinder::QoeCallBinder(ManagerGetter sessionManagerGetter, std::function<int64_t()> clockFn)
    : sessionManagerGetter_(std::move(sessionManagerGetter)), clockFn_(std::move(clockFn)) {
  tracker_.reset(true);
}

int64_t QoeCallBinder::now() const { return qoeBinderNow(clockFn_); }

bool QoeCallBinder::hasSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ != nullptr;
}

QoeFields QoeCallBinder::lastKnownMedia() const {
  std::lock_guard<std::mutex> lock(mutex_);
  QoeFields fields;
  if (!session_) return fields;
  codecSnapshot_.putInto(fields);
  mediaSnapshot_.putInto(fields);
  return fields;
}

QoeFields QoeCallBinder::withState(const QoeFields& fields) const { return qoeWithState(tracker_, fields); }

void QoeCallBinder::event(const std::string& name, const QoeFields& fields) { session_->event(name, fields); }

void QoeCallBinder::resetRoundAndDedupLocked() {
  openReconnectKeys_.clear();
  roundFailure_.reset();
  roundFailureScope_.clear();
  graceWindows_ = 0;
  localAudioMuted_.reset();
  signalingCause_.reset();
  joinedPeers_.clear();
  mediaStates_.clear();
  lastPathKey_.clear();
  lastTargetVideoBitrateKbps_.reset();
}

void QoeCallBinder::startLocked(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                                QoeNetworkType networkType, const CallInfo& info) {
  if (session_) endLocked("SWITCH");
  std::shared_ptr<QoeSessionManager> manager = sessionManagerGetter_ ? sessionManagerGetter_() : nullptr;
  if (!manager) return;
  joined_ = false;
  callType_ = info.callType;
  firstVideoSeen_ = firstAudioSeen_ = false;
  firstVideoPeers_.clear();
  firstAudioPeers_.clear();
  firstFrameCostMs_.reset();
  videoCodec_.clear();
  videoCodecLabel_.clear();
  audioCodec_.clear();
  decoderTelemetry_.clear();
  codecSnapshot_ = QoeCodecSnapshot();
  mediaSnapshot_ = QoeMediaSnapshot();
  windowAccumulator_.reset();
  peerAccumulators_.clear();
  videoFreezeMsTotal_ = 0;
  tracker_.reset(true);
  windowStartMs_ = 0;
  resetRoundAndDedupLocked();
  roundStartedAtMs_ = 0;
  reconnectCount_ = 0;
  lastError_.reset();
  terminalFailure_.reset();
  recvBaselines_.clear();
  QoeSessionParams params;
  params.sessionType = QoeSessionType::kRtcCall;
  params.protocol = "RTC";
  params.role = "broadcaster";
  params.roomId = roomId;
  params.userId = userId;
  if (!info.callType.empty()) params.callType = info.callType;
  if (!info.businessVhost.empty()) params.businessVhost = info.businessVhost;
  if (info.targetVideoFps > 0) params.targetVideoFps = info.targetVideoFps;
  if (info.targetVideoBitrateKbps > 0) params.targetVideoBitrateKbps = info.targetVideoBitrateKbps;
  if (info.targetVideoWidth > 0) params.targetVideoWidth = info.targetVideoWidth;
  if (info.targetVideoHeight > 0) params.targetVideoHeight = info.targetVideoHeight;
  params.networkType = networkType;
  session_ = manager->startSession(params);
}

void QoeCallBinder::endLocked(const std::string& reason) {
  if (!session_) return;
  const int64_t t = now();
  const QoeFields outage = tracker_.consumeOutageDelta(t);
  std::optional<QoeFields> tail = windowAccumulator_.drain(t, 1000, true);
  if (tail && joined_ && tracker_.mediaExpected()) {
    tail->merge(outage);
    session_->assess(*tail);
  }
  peerAccumulators_.clear();
  QoeFields fields = tracker_.currentFields();
  fields.merge(outage);
  if (firstFrameCostMs_) fields.put("firstFrameCostMs", static_cast<int64_t>(*firstFrameCostMs_));
  fields.put("reconnectCount", static_cast<int64_t>(reconnectCount_));
  const std::string why = reason.empty() ? "USER_STOP" : reason;
  if (terminalFailure_) {
    fields.merge(terminalFailure_->sessionFields());
  } else if (why == "ERROR" && lastError_) {
    fields.merge(lastError_->sessionFields());
  }
  session_->end(why, fields);
  session_.reset();
  joined_ = false;
  windowStartMs_ = 0;
  lastError_.reset();
  terminalFailure_.reset();
  resetRoundAndDedupLocked();
}

void QoeCallBinder::terminalLocked(const QoeFailureContext& ctx) {
  if (!session_) return;
  const bool hadError = lastError_.has_value();
  QoeFailureContext t = hadError ? *lastError_ : ctx;
  t.ensureFailureId();
  terminalFailure_ = t;
  tracker_.markFailed(now());
  if (!hadError) event("ERROR", withState(t.eventFields(false)));
  event(joined_ ? "CALL_FAILED" : "JOIN_FAILED", withState(t.eventFields(false)));
  endLocked("ERROR");
}

void QoeCallBinder::startJoin(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                              QoeNetworkType networkType, const CallInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  startLocked(roomId, userId, networkType, info);
  if (session_) event("JOIN_START", withState(QoeFields()));
}

void QoeCallBinder::onJoinSuccess(const std::optional<std::string>& roomId,
                                  const std::optional<std::string>& userId, int32_t costMs,
                                  QoeNetworkType networkType, const CallInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) startLocked(roomId, userId, networkType, info);
  if (!session_ || joined_) return;
  joined_ = true;
  lastError_.reset();
  tracker_.markTransportReady();
  QoeFields f;
  if (costMs >= 0) f.put("costMs", static_cast<int64_t>(costMs));
  event("JOIN_SUCCESS", withState(f));
}

QoeFailureContext QoeCallBinder::contextForCode(int32_t code, const std::string& statePhase) const {
  if (code != 0) return QoeFailureContext::fromSdkError(code, QoeSessionType::kRtcCall);
  if (signalingCause_) return *signalingCause_;
  return QoeFailureContext::fromState("CALL_FAILED", statePhase);
}

void QoeCallBinder::onJoinFailed(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || joined_) return;
  QoeFailureContext ctx = contextForCode(code, "JOIN");
  ctx.phase = "JOIN";
  terminalLocked(ctx);
}

void QoeCallBinder::fail(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeFailureContext ctx = contextForCode(code, "");
  const bool roundOpen = !openReconnectKeys_.empty();
  if (code == 0 && signalingCause_ && signalingCause_->transportDetailCode == "SERVER_REJECTED") {
    if (roundOpen) {
      QoeFailureContext l = *signalingCause_;
      l.ensureFailureId();
      l.reconnectAttempt = reconnectCount_;
      lastError_ = l;
    } else {
      lastError_.reset();
    }
  }
  if (roundOpen) {
    QoeFailureContext r = QoeFailureContext::fromState("RECONNECT_FAILED", "");
    r.applyReconnectRoot(lastError_ ? &*lastError_ : &ctx);
    lastError_ = r;
  }
  terminalLocked(ctx);
}

void QoeCallBinder::stop(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  endLocked(reason);
}

void QoeCallBinder::onRemoteJoin(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || peer.empty() || !joinedPeers_.insert(peer).second) return;
  QoeFields f;
  f.put("peerUserId", peer);
  event("REMOTE_USER_JOIN", f);
}

void QoeCallBinder::onRemoteLeave(const std::string& peer, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  peerAccumulators_.erase(peer);
  firstVideoPeers_.erase(peer);
  firstAudioPeers_.erase(peer);
  joinedPeers_.erase(peer);
  mediaStates_.erase(mediaStateKey(peer, "a"));
  mediaStates_.erase(mediaStateKey(peer, "v"));
  QoeFields f;
  if (!peer.empty()) f.put("peerUserId", peer);
  if (!reason.empty()) f.put("leaveReason", reason);
  event("REMOTE_USER_LEAVE", f);
  if (!peer.empty()) withdrawSubscribeLocked(peer);
}

void QoeCallBinder::withdrawSubscribeLocked(const std::string& peer) {
  if (openReconnectKeys_.erase(reconnectKey("REMOTE_SUBSCRIBE", peer)) > 0 && openReconnectKeys_.empty()) {
    closeRoundLocked("REMOTE_SUBSCRIBE", peer);
  }
}

void QoeCallBinder::onSubscribeStopped(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_) withdrawSubscribeLocked(peer);
}

void QoeCallBinder::noteMediaFlowingLocked(int64_t t) {
  if (!openReconnectKeys_.empty()) {
    tracker_.noteMediaDuringReconnect(true, t);
  } else {
    tracker_.markMediaFlowing(t);
  }
}

void QoeCallBinder::onFirstRemoteVideoFrame(const std::string& peer, int32_t width, int32_t height,
                                            int32_t costMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const bool severalPeers = callType_ == "GROUP" || callType_ == "MESH";
  bool namesPeer = false;
  if (severalPeers && !peer.empty()) {
    if (!firstVideoPeers_.insert(peer).second) return;
    if (!firstVideoSeen_) {
      firstVideoSeen_ = true;
      firstFrameCostMs_ = costMs;
    }
    namesPeer = true;
  } else {
    if (firstVideoSeen_) return;
    firstVideoSeen_ = true;
    firstFrameCostMs_ = costMs;
  }
  noteMediaFlowingLocked(now());
  QoeFields f;
  if (namesPeer) f.put("peerUserId", peer);
  if (width > 0 && height > 0) {
    f.put("width", static_cast<int64_t>(width));
    f.put("height", static_cast<int64_t>(height));
  }
  f.put("costMs", static_cast<int64_t>(costMs));
  event("FIRST_VIDEO_FRAME", withState(f));
}

void QoeCallBinder::onFirstRemoteAudioFrame(const std::string& peer, int32_t costMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const bool severalPeers = callType_ == "GROUP" || callType_ == "MESH";
  bool namesPeer = false;
  if (severalPeers && !peer.empty()) {
    if (!firstAudioPeers_.insert(peer).second) return;
    firstAudioSeen_ = true;
    namesPeer = true;
  } else {
    if (firstAudioSeen_) return;
    firstAudioSeen_ = true;
  }
  noteMediaFlowingLocked(now());
  QoeFields f;
  if (namesPeer) f.put("peerUserId", peer);
  f.put("costMs", static_cast<int64_t>(costMs));
  event("FIRST_AUDIO_FRAME", withState(f));
}

void QoeCallBinder::onRemoteMediaState(const std::string& peer, bool isVideo, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || reason.empty()) return;
  const char* kind = isVideo ? "v" : "a";
  const std::string key = mediaStateKey(peer, kind);
  auto it = mediaStates_.find(key);
  if (it != mediaStates_.end() && it->second == reason) return;
  mediaStates_[key] = reason;
  auto isLocal = [](const std::string& r) { return r == "LOCAL_MUTED" || r == "LOCAL_UNMUTED"; };
  if (isLocal(reason)) {
    if (!peer.empty()) {
      auto anon = mediaStates_.find(mediaStateKey("", kind));
      if (anon != mediaStates_.end() && isLocal(anon->second)) mediaStates_.erase(anon);
    } else {
      for (auto e = mediaStates_.begin(); e != mediaStates_.end();) {
        const std::string& k = e->first;
        if (k.size() > 2 && k[k.size() - 2] == '\x1F' && k.back() == kind[0] && isLocal(e->second)) {
          e = mediaStates_.erase(e);
        } else {
          ++e;
        }
      }
    }
  }
  QoeFields f;
  if (!peer.empty()) f.put("peerUserId", peer);
  f.put("reason", reason);
  event(isVideo ? "REMOTE_VIDEO_STATE_CHANGED" : "REMOTE_AUDIO_STATE_CHANGED", f);
}

void QoeCallBinder::onReconnect(const std::string& scope, const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const std::string key = reconnectKey(scope, peer);
  if (openReconnectKeys_.count(key) > 0) return;
  const bool wasOpen = !openReconnectKeys_.empty();
  openReconnectKeys_.insert(key);
  if (wasOpen) {
    if (scope == "SIGNALING" && signalingCause_) {
      QoeFailureContext l = *signalingCause_;
      l.ensureFailureId();
      l.reconnectAttempt = reconnectCount_;
      lastError_ = l;
    }
    return;
  }
  roundFailure_.reset();
  roundFailureScope_.clear();
  graceWindows_ = 1;
  roundStartedAtMs_ = now();
  reconnectCount_ += 1;
  tracker_.markRoundStarted(roundStartedAtMs_);
  if (scope == "SIGNALING" && signalingCause_) lastError_ = signalingCause_;
  QoeFields f;
  f.put("attempt", static_cast<int64_t>(reconnectCount_));
  f.put("failureScope", scope);
  if (!peer.empty()) f.put("peerUserId", peer);
  if (lastError_) {
    QoeFailureContext l = *lastError_;
    l.ensureFailureId();
    l.reconnectAttempt = reconnectCount_;
    lastError_ = l;
    f.merge(l.eventFields(true));
  }
  event("RECONNECT_START", withState(f));
}

void QoeCallBinder::onConnected(const std::string& scope, const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  if (openReconnectKeys_.erase(reconnectKey(scope, peer)) > 0) {
    if (scope == "SIGNALING") signalingCause_.reset();
    if (openReconnectKeys_.empty()) closeRoundLocked(scope, peer);
  } else if (openReconnectKeys_.empty()) {
    tracker_.markConnected();
  }
}

void QoeCallBinder::closeRoundLocked(const std::string& scope, const std::string& peer) {
  tracker_.markTransportReady();
  if (tracker_.mediaFlowing()) tracker_.markMediaFlowing(now());
  if (closeRoundFailedLocked()) return;
  lastError_.reset();
  QoeFields f;
  f.put("costMs", std::max<int64_t>(0, now() - roundStartedAtMs_));
  f.put("failureScope", scope);
  if (!peer.empty()) f.put("peerUserId", peer);
  event("RECONNECT_SUCCESS", withState(f));
}

bool QoeCallBinder::closeRoundFailedLocked() {
  if (!roundFailure_) return false;
  QoeFailureContext r = QoeFailureContext::fromState("RECONNECT_FAILED", "");
  r.applyReconnectRoot(&*roundFailure_);
  QoeFields f = r.eventFields(false);
  f.put("failureScope", roundFailureScope_);
  roundFailure_.reset();
  roundFailureScope_.clear();
  event("RECONNECT_FAILED", withState(f));
  return true;
}

void QoeCallBinder::failPathLocked(const std::string& key, const QoeFailureContext& ctx, const std::string& scope) {
  if (openReconnectKeys_.erase(key) == 0) return;
  if (!roundFailure_) {
    roundFailure_ = ctx;
    roundFailureScope_ = scope;
  }
  if (openReconnectKeys_.empty()) closeRoundLocked(scope, "");
}

void QoeCallBinder::onPublishFailed(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeFailureContext c = QoeFailureContext::fromSdkError(code, QoeSessionType::kRtcCall);
  c.ensureFailureId();
  QoeFields f = c.eventFields(false);
  f.put("failureScope", "LOCAL_PUBLISH");
  event("ERROR", withState(f));
  failPathLocked("LOCAL_PUBLISH", c, "LOCAL_PUBLISH");
}

void QoeCallBinder::onSubscribeLost(const std::string& peer, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeFailureContext c = QoeFailureContext::fromState("REMOTE_STREAM_LOST", "REMOTE_STREAM");
  if (code != 0) c.nativeCode = code;
  c.ensureFailureId();
  QoeFields f = c.eventFields(false);
  f.put("failureScope", "REMOTE_SUBSCRIBE");
  if (!peer.empty()) f.put("peerUserId", peer);
  event("ERROR", withState(f));
  failPathLocked(reconnectKey("REMOTE_SUBSCRIBE", peer), c, "REMOTE_SUBSCRIBE");
}

void QoeCallBinder::setSignalingCause(const SignalingCause& cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeFailureContext c = QoeFailureContext::fromState("SIGNALING_FAILED", "SIGNALING");
  c.classificationSource = "SDK_SIGNALING";
  c.nativeErrorDomain = "SIGNALING_WS";
  if (cause.causeCode != 0) c.nativeCode = cause.causeCode;
  c.transportDetailCode =
      cause.serverRejected ? "SERVER_REJECTED" : (cause.retryExhausted ? "RETRY_EXHAUSTED" : "CONNECTION_LOST");
  signalingCause_ = c;
  if (cause.retryExhausted && !openReconnectKeys_.empty()) {
    if (lastError_ && lastError_->errorCode == "SIGNALING_FAILED") {
      lastError_->transportDetailCode = "RETRY_EXHAUSTED";
    } else {
      QoeFailureContext l = c;
      l.ensureFailureId();
      l.reconnectAttempt = reconnectCount_;
      lastError_ = l;
    }
  }
}

void QoeCallBinder::onLocalDeviceError(bool isAudio, int32_t code, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeFailureContext c = QoeFailureContext::fromSdkError(code, QoeSessionType::kRtcCall);
  c.nativeErrorName = message;
  c.phase = isAudio ? "LOCAL_AUDIO" : "LOCAL_VIDEO";
  c.ensureFailureId();
  event("ERROR", withState(c.eventFields(!openReconnectKeys_.empty())));
}

void QoeCallBinder::onError(int32_t code, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeFailureContext c = QoeFailureContext::fromSdkError(code, QoeSessionType::kRtcCall);
  c.ensureFailureId();
  lastError_ = c;
  event("ERROR", withState(c.eventFields(!openReconnectKeys_.empty())));
}

void QoeCallBinder::applyMediaIntent(const MediaIntent& intent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || !joined_ || !intent.valid) return;
  applyMediaIntentLocked(intent, now());
}

void QoeCallBinder::applyMediaIntentLocked(const MediaIntent& intent, int64_t t) {
  const bool expected = tracker_.mediaExpected();
  std::optional<bool> target;
  if (intent.noRemotePeers) {
    if (expected) target = false;
  } else if (intent.sendingAudio || intent.sendingCamera || intent.sendingScreen || intent.remoteVideoStreams >= 1) {
    if (!expected) target = true;
  } else if ((intent.remoteAudioStreams > 0) != expected) {
    target = intent.remoteAudioStreams > 0;
  }
  if (target) {
    if (windowStartMs_ != 0) emitPeriodLocked(t, 1000);
    tracker_.setMediaExpected(*target, t);
    QoeFields f;
    f.put("mediaExpected", *target);
    event("MEDIA_EXPECTATION_CHANGED", withState(f));
  }
  const bool muted = !intent.sendingAudio;
  if ((!localAudioMuted_ && muted) || (localAudioMuted_ && *localAudioMuted_ != muted)) {
    event(muted ? "LOCAL_AUDIO_MUTED" : "LOCAL_AUDIO_UNMUTED", withState(QoeFields()));
  }
  localAudioMuted_ = muted;
}

QoeCallBinder::RecvTick QoeCallBinder::tickAgainst(RecvBaseline& base, int64_t lost, int64_t received,
                                                   double videoFreeze, double audioFreeze) const {
  RecvTick tick;
  if (lost >= 0 && received >= 0 && base.prevPacketsLost >= 0 && base.prevPacketsReceived >= 0 &&
      lost >= base.prevPacketsLost && received >= base.prevPacketsReceived) {
    const auto lostDelta = static_cast<uint64_t>(lost - base.prevPacketsLost);
    tick.lostDelta = lostDelta;
    tick.totalDelta = lostDelta + static_cast<uint64_t>(received - base.prevPacketsReceived);
  }
  if (lost >= 0) base.prevPacketsLost = lost;
  if (received >= 0) base.prevPacketsReceived = received;
  if (videoFreeze >= 0) {
    if (base.prevVideoFreezeMs >= 0 && base.prevVideoFreezeMs <= videoFreeze) {
      tick.videoFreezeDeltaMs = videoFreeze - base.prevVideoFreezeMs;
    }
    base.prevVideoFreezeMs = videoFreeze;
  }
  if (audioFreeze >= 0) {
    if (base.prevAudioFreezeMs >= 0 && base.prevAudioFreezeMs <= audioFreeze) {
      tick.audioFreezeDeltaMs = audioFreeze - base.prevAudioFreezeMs;
    }
    base.prevAudioFreezeMs = audioFreeze;
  }
  return tick;
}

void QoeCallBinder::onWindow(const WindowInput& in) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || !joined_) return;
  const int64_t t = now();
  if (in.mediaIntent.valid) applyMediaIntentLocked(in.mediaIntent, t);
  notePathAndTargetLocked(in);

  // Codec session fields.
  if (!in.sendVideoCodec.empty() && !normalizeCodecName(in.sendVideoCodec).empty()) {
    videoCodec_ = normalizeCodecName(in.sendVideoCodec);
  }
  const std::string label = isRealImplName(in.encoderName) ? decoderLabel(in.encoderName, true) : std::string();
  const std::string composed = composeCodecLabel(videoCodec_, label);
  if (!composed.empty() && composed != videoCodecLabel_) {
    videoCodecLabel_ = composed;
    session_->updateSessionField("videoCodec", composed);
  }
  if (!in.sendAudioCodec.empty()) {
    const std::string audio = normalizeCodecName(in.sendAudioCodec);
    if (!audio.empty() && audio != audioCodec_) {
      audioCodec_ = audio;
      session_->updateSessionField("audioCodec", audio);
    }
  }
  codecSnapshot_.update(videoCodecLabel_, audioCodec_);
  // Decoder telemetry.
  std::string name = in.decoderName;
  std::string reason = in.decoderFallbackReason;
  if (!isRealImplName(name)) {
    name.clear();
    for (const PeerStat& p : in.peers) {
      if (isRealImplName(p.videoDecoder)) {
        name = p.videoDecoder;
        reason = p.decoderFallbackReason;
        break;
      }
    }
  }
  decoderTelemetry_.update(session_.get(), name, reason, in.decodeStrategy);

  // Receive deltas.
  std::map<std::string, RecvTick> ticks;
  for (const PeerStat& p : in.peers) {
    ticks[p.peerUserId] = tickAgainst(recvBaselines_[p.peerUserId], p.packetsLost, p.packetsReceived,
                                      p.videoFreezeMsCumulative, p.audioFreezeMsCumulative);
  }
  const RecvTick callTick = tickAgainst(recvBaselines_[kCallBaselineKey], in.packetsLost, in.packetsReceived,
                                        in.videoFreezeMsCumulative, in.audioFreezeMsCumulative);

  // Peer aggregation.
  int32_t activePeers = 0;
  std::optional<double> downlinkLoss, videoFreeze, audioFreeze, rtt = in.rttMs;
  double freezeSum = 0;
  int64_t frozenVideo = 0, frozenAudio = 0;
  std::optional<int32_t> recvVideoKbps, recvAudioKbps, recvFps, recvWidth, recvHeight;
  int64_t largestArea = -1;
  for (const PeerStat& p : in.peers) {
    if (!p.active) continue;
    ++activePeers;
    const RecvTick& tick = ticks[p.peerUserId];
    std::optional<double> candidate;
    if (tick.totalDelta && *tick.totalDelta >= 1) {
      candidate = lossPercent(*tick.lostDelta, *tick.totalDelta);
    } else if (p.downlinkLoss) {
      candidate = p.downlinkLoss;
    }
    if (candidate) downlinkLoss = std::max(downlinkLoss.value_or(0.0), *candidate);
    if (tick.videoFreezeDeltaMs) {
      videoFreeze = std::max(videoFreeze.value_or(0.0), *tick.videoFreezeDeltaMs);
      freezeSum += *tick.videoFreezeDeltaMs;
      if (*tick.videoFreezeDeltaMs > 0) ++frozenVideo;
    }
    if (tick.audioFreezeDeltaMs) {
      audioFreeze = std::max(audioFreeze.value_or(0.0), *tick.audioFreezeDeltaMs);
      if (*tick.audioFreezeDeltaMs > 0) ++frozenAudio;
    }
    if (p.recvVideoBitrateKbps) recvVideoKbps = recvVideoKbps.value_or(0) + *p.recvVideoBitrateKbps;
    if (p.recvAudioBitrateKbps) recvAudioKbps = recvAudioKbps.value_or(0) + *p.recvAudioBitrateKbps;
    if (p.recvVideoFps) recvFps = recvFps ? std::min(*recvFps, *p.recvVideoFps) : *p.recvVideoFps;
    if (p.recvVideoWidth && p.recvVideoHeight) {
      const int64_t area = static_cast<int64_t>(*p.recvVideoWidth) * *p.recvVideoHeight;
      if (area > largestArea) {
        largestArea = area;
        recvWidth = p.recvVideoWidth;
        recvHeight = p.recvVideoHeight;
      }
    }
    if (p.rttMs) rtt = std::max(rtt.value_or(*p.rttMs), *p.rttMs);
  }
  if (activePeers == 0 && ((in.recvVideoBitrateKbps && *in.recvVideoBitrateKbps > 0) ||
                           (in.recvAudioBitrateKbps && *in.recvAudioBitrateKbps > 0) ||
                           (in.recvVideoFps && *in.recvVideoFps >= 1))) {
    if (callTick.totalDelta && *callTick.totalDelta >= 1) {
      downlinkLoss = lossPercent(*callTick.lostDelta, *callTick.totalDelta);
    } else {
      downlinkLoss = in.downlinkLoss;
    }
    if (callTick.videoFreezeDeltaMs) {
      videoFreeze = std::max(0.0, *callTick.videoFreezeDeltaMs);
      frozenVideo = *callTick.videoFreezeDeltaMs > 0 ? 1 : 0;
    }
    if (callTick.audioFreezeDeltaMs) {
      audioFreeze = std::max(0.0, *callTick.audioFreezeDeltaMs);
      frozenAudio = *callTick.audioFreezeDeltaMs > 0 ? 1 : 0;
    }
    recvVideoKbps = in.recvVideoBitrateKbps;
    recvAudioKbps = in.recvAudioBitrateKbps;
    recvFps = in.recvVideoFps;
    recvWidth = in.recvVideoWidth;
    recvHeight = in.recvVideoHeight;
  }

  // Media-flow detection, after the grace windows of a new round.
  const int32_t grace = graceWindows_;
  if (grace >= 1) graceWindows_ = grace - 1;
  if (grace <= 0) {
    const bool roundOpen = !openReconnectKeys_.empty();
    const bool localSending = openReconnectKeys_.count("LOCAL_PUBLISH") == 0 &&
                              ((in.sendVideoBitrateKbps && *in.sendVideoBitrateKbps > 0) ||
                               (in.sendAudioBitrateKbps && *in.sendAudioBitrateKbps > 0));
    const bool remoteExpected = !(in.mediaIntent.valid && in.mediaIntent.remoteVideoStreams == 0 &&
                                  in.mediaIntent.remoteAudioStreams == 0);
    bool sendingCounts = true;
    if (!tracker_.awaitingFirstMedia()) sendingCounts = remoteExpected ? false : !roundOpen;
    const bool flowing = recvVideoKbps.value_or(0) + recvAudioKbps.value_or(0) > 0 || (localSending && sendingCounts);
    if (flowing) {
      if (roundOpen) {
        tracker_.noteMediaDuringReconnect(true, t);
      } else {
        tracker_.markMediaFlowing(t);
      }
    } else if (roundOpen) {
      tracker_.noteMediaDuringReconnect(false, t);
    }
  }

  // The call-level sample.
  QoeFields call;
  qoePutInt(call, "sendVideoBitrateKbps", in.sendVideoBitrateKbps);
  qoePutInt(call, "sendVideoFps", in.sendVideoFps);
  qoePutInt(call, "sendVideoWidth", in.sendVideoWidth);
  qoePutInt(call, "sendVideoHeight", in.sendVideoHeight);
  qoePutInt(call, "sendAudioBitrateKbps", in.sendAudioBitrateKbps);
  qoePutInt(call, "recvVideoBitrateKbps", recvVideoKbps);
  qoePutInt(call, "recvAudioBitrateKbps", recvAudioKbps);
  qoePutInt(call, "recvVideoFps", recvFps);
  qoePutInt(call, "recvVideoWidth", recvWidth);
  qoePutInt(call, "recvVideoHeight", recvHeight);
  if (in.uplinkLoss) call.put("uplinkLoss", *in.uplinkLoss);
  if (downlinkLoss) call.put("downlinkLoss", *downlinkLoss);
  if (videoFreeze) call.put("videoFreezeMs", rounded(*videoFreeze));
  if (audioFreeze) call.put("audioFreezeMs", rounded(*audioFreeze));
  if (activePeers >= 1) {
    call.put("recvStreamCount", static_cast<int64_t>(activePeers));
    call.put("videoFrozenStreamCount", frozenVideo);
    call.put("audioFrozenStreamCount", frozenAudio);
    videoFreezeMsTotal_ += rounded(freezeSum);
  }
  if (rtt && *rtt >= 0) call.put("rttMs", static_cast<int64_t>(static_cast<int32_t>(*rtt + 0.5)));
  std::string recvVideoCodec = normalizeCodecName(in.recvVideoCodec);
  if (recvVideoCodec.empty()) {
    for (const PeerStat& p : in.peers) {
      if (!p.recvVideoCodec.empty()) {
        recvVideoCodec = normalizeCodecName(p.recvVideoCodec);
        break;
      }
    }
  }
  if (!recvVideoCodec.empty()) call.put("recvVideoCodec", recvVideoCodec);
  if (!in.recvAudioCodec.empty()) call.put("recvAudioCodec", normalizeCodecName(in.recvAudioCodec));
  if (in.appCpu) call.put("appCpu", *in.appCpu);
  if (in.systemCpu) call.put("systemCpu", *in.systemCpu);
  putMemoryMb(call, in.memoryMb);
  if (!in.mediaRemoteIp.empty()) {
    call.put("mediaRemoteIp", in.mediaRemoteIp);
    qoePutInt(call, "mediaRemotePort", in.mediaRemotePort);
    if (!in.mediaTransport.empty()) call.put("mediaTransport", in.mediaTransport);
    call.put("endpointSource", "WEBRTC_ICE");
  }
  putNetworkType(call, in.networkType);
  call.merge(tracker_.currentFields());
  windowAccumulator_.observe(call, t, windowStartMs_ != 0);
  mediaSnapshot_.update(call);

  // Per-peer samples.
  for (const PeerStat& p : in.peers) {
    if (!p.active) continue;
    const RecvTick& tick = ticks[p.peerUserId];
    QoeFields peer;
    peer.put("peerUserId", p.peerUserId);
    qoePutInt(peer, "recvVideoBitrateKbps", p.recvVideoBitrateKbps);
    qoePutInt(peer, "recvAudioBitrateKbps", p.recvAudioBitrateKbps);
    qoePutInt(peer, "recvVideoFps", p.recvVideoFps);
    qoePutInt(peer, "recvVideoWidth", p.recvVideoWidth);
    qoePutInt(peer, "recvVideoHeight", p.recvVideoHeight);
    if (tick.totalDelta && *tick.totalDelta >= 1) {
      peer.put("downlinkLoss", lossPercent(*tick.lostDelta, *tick.totalDelta));
    } else if (p.downlinkLoss) {
      peer.put("downlinkLoss", *p.downlinkLoss);
    }
    if (tick.videoFreezeDeltaMs) peer.put("videoFreezeMs", rounded(*tick.videoFreezeDeltaMs));
    if (tick.audioFreezeDeltaMs) peer.put("audioFreezeMs", rounded(*tick.audioFreezeDeltaMs));
    if (p.rttMs && *p.rttMs >= 0) peer.put("rttMs", static_cast<int64_t>(static_cast<int32_t>(*p.rttMs + 0.5)));
    if (isRealImplName(p.videoDecoder)) {
      peer.put("videoDecoder", wire::CutUtf8(p.videoDecoder, kMaxDecoderNameBytes));
      peer.put("isHardwareDecode", isHardwareImpl(p.videoDecoder));
      const std::string r = normalizeDecoderFallbackReason(p.decoderFallbackReason);
      if (!r.empty()) peer.put("decoderFallbackReason", r);
    }
    if (!p.recvVideoCodec.empty()) peer.put("videoCodec", normalizeCodecName(p.recvVideoCodec));
    putNetworkType(peer, in.networkType);
    QoeWindowAccumulator& acc = peerAccumulators_[p.peerUserId];
    acc.observe(peer, t, windowStartMs_ != 0 && acc.anchored());
  }

  const int64_t period = in.periodMs <= kMinPeriodMs ? kMinPeriodMs : in.periodMs;
  if (windowStartMs_ != 0) {
    if (windowAccumulator_.elapsedMs(t) >= period) emitPeriodLocked(t, 0);
  } else {
    windowStartMs_ = t;
    windowAccumulator_.anchor(t);
  }
}

void QoeCallBinder::notePathAndTargetLocked(const WindowInput& in) {
  if (!in.mediaRemoteIp.empty()) {
    const std::string key =
        in.mediaRemoteIp + "|" + std::to_string(in.mediaRemotePort.value_or(0)) + "|" + in.mediaTransport;
    if (key != lastPathKey_) {
      lastPathKey_ = key;
      QoeFields f;
      f.put("mediaRemoteIp", in.mediaRemoteIp);
      qoePutInt(f, "mediaRemotePort", in.mediaRemotePort);
      if (!in.mediaTransport.empty()) f.put("mediaTransport", in.mediaTransport);
      f.put("endpointSource", "WEBRTC_ICE");
      event("MEDIA_PATH_CHANGED", withState(f));
    }
  }
  if (in.targetVideoBitrateKbps && *in.targetVideoBitrateKbps > 0 &&
      lastTargetVideoBitrateKbps_ != in.targetVideoBitrateKbps) {
    lastTargetVideoBitrateKbps_ = in.targetVideoBitrateKbps;
    QoeFields f;
    f.put("targetVideoBitrateKbps", static_cast<int64_t>(*in.targetVideoBitrateKbps));
    event("TARGET_CHANGED", withState(f));
  }
}

void QoeCallBinder::emitPeriodLocked(int64_t t, int64_t minWindowMs) {
  const int64_t elapsed = windowAccumulator_.elapsedMs(t);
  std::optional<QoeFields> callBag = windowAccumulator_.drain(t, minWindowMs, false);
  windowStartMs_ = t;
  windowAccumulator_.anchor(t);
  std::vector<QoeFields> peerBags;
  for (auto& [peer, acc] : peerAccumulators_) {
    std::optional<QoeFields> bag = acc.drain(t, 0, false);
    if (!bag) continue;
    bag->put("sampleWindowMs", std::max<int64_t>(elapsed, 1));
    peerBags.push_back(std::move(*bag));
  }
  peerAccumulators_.clear();
  if (!callBag) return;
  if (videoFreezeMsTotal_ > 0 || qoeFind(*callBag, "recvStreamCount") != nullptr) {
    callBag->put("videoFreezeMsSum", videoFreezeMsTotal_);
  }
  videoFreezeMsTotal_ = 0;
  callBag->merge(tracker_.sampleFields(t));
  session_->sample(*callBag);
  for (const QoeFields& bag : peerBags) session_->sample(bag);
}

}  // namespace orvan::qoe
