// Turns one on-demand playback (a file or HTTP resource played by the pull
// player) into the records of a VOD_PLAY QoE session: prepare, play and
// pause (whether media is expected at all), buffering episodes, seeks, loop
// passes and the media description; the end carries position, duration and
// loop totals. Every public operation holds the binder's mutex.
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

class QoeVodBinder {
 public:
  struct MediaInfo {
    std::string videoCodec, audioCodec, decoderName, decoderFallbackReason, decodeStrategy;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
  };

  struct SampleInput {
    std::optional<int32_t> fps, width, height, videoBitrateKbps, audioBitrateKbps;
    std::optional<double> bufferingMsCumulative;
    std::optional<int32_t> bufferingCountCumulative;
    std::optional<double> appCpu, systemCpu, memoryMb;
    std::string networkType;
    int64_t periodMs = 300000;
  };

  using ManagerGetter = std::function<std::shared_ptr<QoeSessionManager>()>;

  QoeVodBinder(ManagerGetter sessionManagerGetter, std::function<int64_t()> clockFn);
  QoeVodBinder(const QoeVodBinder&) = delete;
  QoeVodBinder& operator=(const QoeVodBinder&) = delete;

  int64_t now() const;
  void start(const std::string& url, const std::string& sourceKind);
  void onPlaying();
  void onPaused();
  void onFirstVideoFrame(int32_t width, int32_t height);
  void onFirstAudioFrame();
  // True once MEDIA_INFO has been written in this QoE session.
  bool onMediaInfo(const MediaInfo& info);
  void onSample(const SampleInput& sample);
  void onBufferingStart();
  void onBufferingEnd();
  void onSeek(int64_t fromMs, int64_t toMs);
  void onLoopComplete(int64_t loopIndex, int64_t roundMs);
  void onError(int32_t code, const std::string& message);
  void fail();
  // Negative position or duration: the player has none.
  void stop(const std::string& reason, int64_t positionMs, int64_t durationMs);

 private:
  QoeFields withState(const QoeFields& fields) const;
  void terminalLocked(const QoeFailureContext& context);
  void endLocked(const std::string& reason, int64_t positionMs, int64_t durationMs);
  void settleTailLocked(QoeFields& fields);

  const ManagerGetter sessionManagerGetter_;
  const std::function<int64_t()> clockFn_;
  mutable std::mutex mutex_;
  std::unique_ptr<QoeSession> session_;
  bool firstVideoSeen_ = false;
  bool firstAudioSeen_ = false;
  bool playStarted_ = false;
  bool mediaExpected_ = true;
  std::string videoCodec_;
  bool mediaInfoReported_ = false;
  bool audioCodecReported_ = false;
  QoeDecoderTelemetry decoderTelemetry_;
  int64_t startedAtMs_ = 0;
  std::optional<int32_t> firstFrameCostMs_;
  std::optional<int32_t> videoWidth_, videoHeight_, videoFps_;
  QoeWindowAccumulator windowAccumulator_;
  QoeMediaStateTracker tracker_;
  int64_t windowStartMs_ = 0;
  std::optional<double> prevBufferingMs_, prevBufferingCount_;
  int64_t bufferingMsTotal_ = 0;
  int32_t bufferingCountTotal_ = 0;
  int32_t seekCount_ = 0;
  int32_t errorCount_ = 0;
  int64_t loopCount_ = 0;
  int64_t loopPlayedMs_ = 0;
  std::optional<QoeFailureContext> terminalFailure_;
  std::optional<int64_t> bufferingStartedAtMs_;
};

}  // namespace orvan::qoe
