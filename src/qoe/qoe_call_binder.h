// Turns the events of one interactive engine session (a channel call) and
// its 1-second statistics samples into the records of an RTC_CALL QoE
// session. Every public operation holds the binder's mutex; callers are the
// engine's event thread, the C API caller and the session's QoE executor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qoe/qoe_codec_labels.h"
#include "qoe/qoe_failure_context.h"
#include "qoe/qoe_media_snapshot.h"
#include "qoe/qoe_session.h"
#include "qoe/qoe_window.h"

namespace orvan::qoe {

class QoeCallBinder {
 public:
  struct CallInfo {
    std::string callType;
    std::string businessVhost;
    int32_t targetVideoFps = 0;
    int32_t targetVideoBitrateKbps = 0;
    int32_t targetVideoWidth = 0;
    int32_t targetVideoHeight = 0;
  };

  struct SignalingCause {
    int32_t causeCode = 0;
    bool serverRejected = false;
    bool retryExhausted = false;
  };

  struct PeerStat {
    std::string peerUserId;
    std::optional<int32_t> recvVideoBitrateKbps, recvAudioBitrateKbps, recvVideoFps, recvVideoWidth,
        recvVideoHeight;
    std::optional<double> rttMs;
    std::optional<double> downlinkLoss;
    std::string videoDecoder;
    std::string decoderFallbackReason;
    std::string recvVideoCodec;
    int64_t packetsLost = -1;
    int64_t packetsReceived = -1;
    double videoFreezeMsCumulative = -1.0;
    double audioFreezeMsCumulative = -1.0;
    bool active = true;
  };

  struct WindowInput {
    struct MediaIntent {
      bool valid = false;
      bool sendingAudio = false;
      bool sendingCamera = false;
      bool sendingScreen = false;
      int32_t remoteVideoStreams = 0;
      int32_t remoteAudioStreams = 0;
      bool noRemotePeers = false;
    };

    std::optional<int32_t> sendVideoBitrateKbps, sendAudioBitrateKbps, sendVideoFps, sendVideoWidth,
        sendVideoHeight;
    std::optional<double> rttMs;
    std::optional<double> uplinkLoss;
    std::vector<PeerStat> peers;
    std::optional<double> appCpu, systemCpu, memoryMb;
    std::string sendVideoCodec, sendAudioCodec, encoderName, decodeStrategy;
    std::optional<int32_t> recvVideoBitrateKbps, recvAudioBitrateKbps, recvVideoFps, recvVideoWidth,
        recvVideoHeight;
    std::optional<double> downlinkLoss;
    std::string decoderName, decoderFallbackReason, recvVideoCodec, recvAudioCodec;
    int64_t packetsLost = -1;
    int64_t packetsReceived = -1;
    double videoFreezeMsCumulative = -1.0;
    double audioFreezeMsCumulative = -1.0;
    std::optional<int32_t> targetVideoBitrateKbps;
    MediaIntent mediaIntent;
    std::string mediaRemoteIp;
    std::optional<int32_t> mediaRemotePort;
    std::string mediaTransport;
    std::string networkType;
    int64_t periodMs = 60000;
  };
  using MediaIntent = WindowInput::MediaIntent;

  using ManagerGetter = std::function<std::shared_ptr<QoeSessionManager>()>;

  QoeCallBinder(ManagerGetter sessionManagerGetter, std::function<int64_t()> clockFn);
  QoeCallBinder(const QoeCallBinder&) = delete;
  QoeCallBinder& operator=(const QoeCallBinder&) = delete;

  int64_t now() const;
  bool hasSession() const;
  // The last known codec labels and the last positive sizes, frame rates
  // and bitrates of the open session (empty without one).
  QoeFields lastKnownMedia() const;
  void startJoin(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                 QoeNetworkType networkType, const CallInfo& info);
  void onJoinSuccess(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                     int32_t costMs, QoeNetworkType networkType, const CallInfo& info);
  void onJoinFailed(int32_t code);
  void fail(int32_t code);
  void stop(const std::string& reason);
  void onRemoteJoin(const std::string& peer);
  void onRemoteLeave(const std::string& peer, const std::string& reason);
  void onFirstRemoteVideoFrame(const std::string& peer, int32_t width, int32_t height, int32_t costMs);
  void onFirstRemoteAudioFrame(const std::string& peer, int32_t costMs);
  void onRemoteMediaState(const std::string& peer, bool isVideo, const std::string& reason);
  void onReconnect(const std::string& scope, const std::string& peer);
  void onConnected(const std::string& scope, const std::string& peer);
  void onSubscribeStopped(const std::string& peer);
  void onSubscribeLost(const std::string& peer, int32_t code);
  void onPublishFailed(int32_t code);
  void setSignalingCause(const SignalingCause& cause);
  void onLocalDeviceError(bool isAudio, int32_t code, const std::string& message);
  void onError(int32_t code, const std::string& message);
  void applyMediaIntent(const MediaIntent& intent);
  void onWindow(const WindowInput& input);

 private:
  struct RecvBaseline {
    int64_t prevPacketsLost = -1;
    int64_t prevPacketsReceived = -1;
    double prevVideoFreezeMs = -1.0;
    double prevAudioFreezeMs = -1.0;
  };
  struct RecvTick {
    std::optional<uint64_t> lostDelta, totalDelta;
    std::optional<double> videoFreezeDeltaMs, audioFreezeDeltaMs;
  };

  QoeFields withState(const QoeFields& fields) const;
  void event(const std::string& name, const QoeFields& fields);
  void startLocked(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                   QoeNetworkType networkType, const CallInfo& info);
  void endLocked(const std::string& reason);
  void terminalLocked(const QoeFailureContext& ctx);
  void resetRoundAndDedupLocked();
  void withdrawSubscribeLocked(const std::string& peer);
  void closeRoundLocked(const std::string& scope, const std::string& peer);
  bool closeRoundFailedLocked();
  void failPathLocked(const std::string& key, const QoeFailureContext& ctx, const std::string& scope);
  void noteMediaFlowingLocked(int64_t t);
  void applyMediaIntentLocked(const MediaIntent& intent, int64_t t);
  void notePathAndTargetLocked(const WindowInput& input);
  void emitPeriodLocked(int64_t t, int64_t minWindowMs);
  QoeFailureContext contextForCode(int32_t code, const std::string& statePhase) const;
  RecvTick tickAgainst(RecvBaseline& base, int64_t lost, int64_t received, double videoFreeze,
                       double audioFreeze) const;

  const ManagerGetter sessionManagerGetter_;
  const std::function<int64_t()> clockFn_;
  mutable std::mutex mutex_;
  std::unique_ptr<QoeSession> session_;
  bool joined_ = false;
  std::string callType_;
  bool firstVideoSeen_ = false;
  bool firstAudioSeen_ = false;
  std::set<std::string> firstVideoPeers_, firstAudioPeers_;
  std::optional<int32_t> firstFrameCostMs_;
  std::string videoCodec_, videoCodecLabel_, audioCodec_;
  QoeDecoderTelemetry decoderTelemetry_;
  // The last known codec labels and media figures of the open session.
  QoeCodecSnapshot codecSnapshot_;
  QoeMediaSnapshot mediaSnapshot_;
  QoeWindowAccumulator windowAccumulator_;
  std::map<std::string, QoeWindowAccumulator> peerAccumulators_;
  int64_t videoFreezeMsTotal_ = 0;
  QoeMediaStateTracker tracker_;
  int64_t windowStartMs_ = 0;
  std::set<std::string> openReconnectKeys_;
  std::optional<QoeFailureContext> roundFailure_;
  std::string roundFailureScope_;
  int32_t graceWindows_ = 0;
  int64_t roundStartedAtMs_ = 0;
  int32_t reconnectCount_ = 0;
  std::optional<QoeFailureContext> lastError_;
  std::optional<QoeFailureContext> terminalFailure_;
  std::optional<bool> localAudioMuted_;
  std::optional<QoeFailureContext> signalingCause_;
  std::set<std::string> joinedPeers_;
  std::map<std::string, std::string> mediaStates_;
  std::string lastPathKey_;
  std::optional<int32_t> lastTargetVideoBitrateKbps_;
  std::map<std::string, RecvBaseline> recvBaselines_;
};

}  // namespace orvan::qoe
