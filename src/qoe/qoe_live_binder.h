// Turns one live push (RTMP or WHIP) or live pull (RTMP or WHEP) into the
// records of a QoE session: start, connection, first frames, reconnects,
// errors and failure as events; statistics samples folded into windows;
// totals at the end. Every public operation holds the binder's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qoe/qoe_codec_labels.h"
#include "qoe/qoe_failure_context.h"
#include "qoe/qoe_session.h"
#include "qoe/qoe_window.h"

namespace orvan::qoe {

class QoeLiveBinder {
 public:
  struct StartInfo {
    bool push = false;
    bool rtc = false;
    std::string streamId;
    std::string businessVhost;
    std::string mediaHost;
    bool noVideoTargets = false;
    std::optional<int32_t> targetVideoFps, targetVideoBitrateKbps, targetVideoWidth, targetVideoHeight,
        targetAudioBitrateKbps;
    QoeNetworkType networkType = QoeNetworkType::kUnknown;
  };

  struct SampleInput {
    std::optional<int32_t> fps, width, height, videoBitrateKbps, audioBitrateKbps;
    std::optional<double> rttMs, lossPct;
    std::optional<int32_t> jitterMs;
    std::optional<double> videoFreezeMsCumulative, audioFreezeMsCumulative;
    std::optional<double> appCpu, systemCpu, memoryMb;
    std::optional<int32_t> threadCount, renderFps, tcpSpeedKbps;
    std::optional<double> bufferingMsCumulative;
    std::optional<int32_t> bufferingCountCumulative;
    std::string decoderName, videoCodec, audioCodec, decoderFallbackReason, decodeStrategy;
    std::string mediaRemoteIp;
    std::optional<int32_t> mediaRemotePort;
    std::string mediaTransport, endpointSource, qualityLimitation, networkType;
    int64_t periodMs = 60000;
  };

  using ManagerGetter = std::function<std::shared_ptr<QoeSessionManager>()>;

  QoeLiveBinder(ManagerGetter sessionManagerGetter, std::function<int64_t()> clockFn);
  QoeLiveBinder(const QoeLiveBinder&) = delete;
  QoeLiveBinder& operator=(const QoeLiveBinder&) = delete;

  int64_t now() const;
  bool hasSession() const;
  void start(const StartInfo& info);
  void onConnected();
  void onFirstVideoFrame(int32_t width, int32_t height);
  void onFirstAudioFrame();
  void onReconnect(int32_t attempt);
  void onError(int32_t code, const std::string& message, bool fatal);
  void onSample(const SampleInput& sample);
  void fail(const std::string& reason);
  void stop(const std::string& reason);

 private:
  QoeFields withState(const QoeFields& fields) const;
  void event(const std::string& name, const QoeFields& fields) { session_->event(name, withState(fields)); }
  void failLocked();
  void endLocked(const std::string& reason);
  void settleTailLocked(QoeFields& fields);

  const ManagerGetter sessionManagerGetter_;
  const std::function<int64_t()> clockFn_;
  mutable std::mutex mutex_;
  std::unique_ptr<QoeSession> session_;
  bool push_ = false;
  bool rtc_ = false;
  QoeSessionType sessionType_ = QoeSessionType::kRtmpPull;
  int64_t startedAtMs_ = 0;
  bool connected_ = false;
  bool firstVideoSeen_ = false;
  bool firstAudioSeen_ = false;
  std::optional<int64_t> firstFrameCostMs_;
  QoeWindowAccumulator windowAccumulator_;
  QoeMediaStateTracker tracker_;
  int64_t windowStartMs_ = 0;
  std::optional<double> prevVideoFreezeMs_, prevAudioFreezeMs_, prevBufferingMs_, prevBufferingCount_;
  int64_t bufferingCountTotal_ = 0;
  int64_t bufferingMsTotal_ = 0;
  bool reconnecting_ = false;
  int64_t reconnectStartedAtMs_ = 0;
  int32_t reconnectCount_ = 0;
  std::optional<QoeFailureContext> lastError_, reconnectFailure_, terminalFailure_;
  std::string videoCodec_, audioCodec_, decoderName_, videoCodecLabel_;
  QoeDecoderTelemetry decoderTelemetry_;
};

}  // namespace orvan::qoe
