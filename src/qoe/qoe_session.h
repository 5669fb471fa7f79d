// One QoE session (a push, a pull, a playback or a call) turning the binder's
// events, samples and end into numbered, time-stamped records with the
// session's fixed fields and quality accounts, and the manager that opens
// sessions for a runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/sdk_identity.h"
#include "qoe/qoe_fields.h"
#include "qoe/qoe_quality.h"

namespace orvan::qoe {

// Wall-clock and monotonic milliseconds. Free-threaded.
class QoeClock {
 public:
  virtual ~QoeClock() = default;
  virtual int64_t currentTimeMillis() const = 0;
  virtual int64_t elapsedRealtime() const = 0;
};

class SystemQoeClock final : public QoeClock {
 public:
  int64_t currentTimeMillis() const override;
  int64_t elapsedRealtime() const override;
};

// Receives every record of the sessions; called with the session's mutex held.
class QoeRecordSink {
 public:
  virtual ~QoeRecordSink() = default;
  virtual void enqueue(const QoeRecord& record) = 0;
};

class QoeSessionDefaults {
 public:
  virtual ~QoeSessionDefaults() = default;
  virtual std::optional<std::string> defaultUserId() const = 0;
  virtual std::optional<std::string> defaultRoomId() const = 0;
};

// Random UUID version 4 text (a per-thread generator seeded from the OS).
std::string generateUuidV4();

struct QoeSessionParams {
  QoeSessionType sessionType = QoeSessionType::kRtcCall;
  std::string protocol;
  std::string role;
  std::optional<std::string> roomId;
  std::optional<std::string> userId;
  std::optional<std::string> streamId, callType, businessVhost, mediaHost;
  std::optional<int32_t> targetVideoFps, targetVideoBitrateKbps, targetVideoWidth, targetVideoHeight,
      targetAudioBitrateKbps;
  std::optional<std::string> videoCodec, audioCodec;
  QoeNetworkType networkType = QoeNetworkType::kUnknown;
};

// Every public operation holds the session's mutex; free-threaded.
class QoeSession {
 public:
  QoeSession(std::string sessionId, QoeSessionParams params, std::optional<std::string> userId,
             std::optional<std::string> roomId, QoeDeviceInfo device, int64_t startElapsedMs,
             std::shared_ptr<QoeClock> clock, std::weak_ptr<QoeRecordSink> sink, QoeQualityPolicy policy);
  QoeSession(const QoeSession&) = delete;
  QoeSession& operator=(const QoeSession&) = delete;

  const std::string& sessionId() const { return sessionId_; }
  QoeFields startFields() const;

  void emitStart();
  void sample(const QoeFields& fields);
  void event(const std::string& eventType, const QoeFields& fields);
  // Grades a window ending now without reporting it.
  void assess(const QoeFields& fields);
  void end(const std::string& reason, const QoeFields& fields);
  void updateSessionField(const std::string& key, QoeValue value);
  QoeFields mergeSessionFields(const QoeFields& extra) const;

 private:
  struct QualityEvidence {
    QoeWindowQuality quality = QoeWindowQuality::kGood;
    std::string reason;
    int64_t totalMs = 0;
    int64_t count = 0;
    int64_t firstTs = 0;
    int64_t lastTs = 0;
    std::optional<double> value;
    std::optional<double> threshold;
    QoeQualityUnit unit = QoeQualityUnit::kNone;
  };

  int64_t elapsedLocked() const;
  void emitLocked(QoeRecordType type, const std::optional<std::string>& eventType, const QoeFields& extra);
  void scoreWindowLocked(QoeFields& fields, int64_t windowEndTs, bool advance);
  void recordQualityEvidenceLocked(const QoeMetricDecision& decision, int64_t weightMs, int64_t ts);
  void settleStartupIfNeededLocked(const std::string& eventType, const QoeFields& fields);
  void appendStartupSnapshotLocked(QoeFields& fields) const;
  void appendFinalQualitySnapshotLocked(QoeFields& fields, bool final) const;
  void putCumulativeLocked(QoeFields& fields) const;

  const std::string sessionId_;
  const QoeSessionParams params_;
  const std::optional<std::string> userId_;
  const std::optional<std::string> roomId_;
  const QoeDeviceInfo device_;
  const int64_t startElapsedMs_;
  const std::shared_ptr<QoeClock> clock_;
  const std::weak_ptr<QoeRecordSink> sink_;
  const int64_t startWallMs_;

  mutable std::mutex mutex_;
  std::atomic<uint32_t> nextSeq_{0};
  std::atomic<bool> ended_{false};
  QoeFields fields_;
  int64_t cumulativeBufferingMs_ = 0;
  int64_t cumulativeAudioFreezeMs_ = 0;
  int64_t cumulativeVideoFreezeMs_ = 0;
  int64_t lastWindowEndTs_;
  int64_t gradeMs_[4] = {0, 0, 0, 0};
  int64_t gradeCount_[4] = {0, 0, 0, 0};
  QoeQualityEngine engine_;
  std::vector<QualityEvidence> evidence_;
  std::optional<QoeMetricDecision> startupDecision_;
  std::optional<double> startupCostMs_;
  std::optional<int64_t> startupTs_;
};

class QoeSessionManager {
 public:
  QoeSessionManager(std::weak_ptr<QoeRecordSink> sink, const QoeSessionDefaults* defaults,
                    std::function<QoeDeviceInfo()> deviceInfoProvider, std::shared_ptr<QoeClock> clock,
                    std::function<std::string()> idGenerator, std::function<QoeQualityPolicy()> policyProvider);

  // Opens a session, which has written its session_start. Any thread.
  std::unique_ptr<QoeSession> startSession(const QoeSessionParams& params) const;

 private:
  std::weak_ptr<QoeRecordSink> sink_;
  const QoeSessionDefaults* defaults_;
  std::function<QoeDeviceInfo()> deviceInfoProvider_;
  std::shared_ptr<QoeClock> clock_;
  std::function<std::string()> idGenerator_;
  std::function<QoeQualityPolicy()> policyProvider_;
};

}  // namespace orvan::qoe
