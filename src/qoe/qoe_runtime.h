// The per-session hub of QoE telemetry: owns the session manager the binders
// open sessions with, filters every record (nothing sensitive or oversized
// leaves the device), counts, queues, and owns the batch uploader; keeps the
// policy in force from the remote configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qoe/qoe_batch_uploader.h"
#include "qoe/qoe_executor.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_record_queue.h"
#include "qoe/qoe_session.h"

namespace orvan::qoe {

class QoeRuntime final : public QoeRecordSink, public QoeSessionDefaults, public QoeUploadResponseListener {
  struct PassKey {};

 public:
  struct Deps {
    OrvanQoEConfig config;
    std::string appPackage, appName, appVersion, sdkVersion;
    std::string ingestKey;
    std::function<std::string()> installIdProvider;
    std::shared_ptr<QoeClock> clock;
    std::function<QoeDeviceInfo()> deviceInfoProvider;
    std::shared_ptr<QoeExecutor> executor;
    bool timerEnabled = true;
    bool collectWithoutUploadUrl = false;
    const QoePayloadEncoder* encoder = nullptr;
    const QoeResponseParser* responseParser = nullptr;
    std::shared_ptr<OrvanQoEUploader> defaultUploader;
    std::function<RemoteQoeSample()> remoteSampleProvider;
  };

  static std::shared_ptr<QoeRuntime> create(Deps deps);
  QoeRuntime(PassKey, Deps deps);
  ~QoeRuntime() override;

  // The record filter; any thread (sessions call it with their mutex held).
  void enqueue(const QoeRecord& record) override;
  std::optional<std::string> defaultUserId() const override;
  std::optional<std::string> defaultRoomId() const override;
  void onUploadResponse(const QoeUploadResponse& response) override {}

  QoeSessionManager* sessionManager() const { return sessionManager_.get(); }
  bool canCollect() const;
  bool canUpload() const;
  bool hasCollectionChannel() const;
  bool hasUploadChannel() const;
  void setUserId(std::optional<std::string> id);
  void setRoomId(std::optional<std::string> id);
  void setEnabled(bool enabled);
  void setUploader(OrvanQoEUploader* uploader);
  void updateDefaultUploadUrl(const std::string& url);
  void refreshUploadState();
  QoePolicySnapshot activeSnapshot();
  void execute(std::function<void()> task);
  std::vector<std::string> takeFinalPayloads() { return batchUploader_->takeFinalPayloads(); }
  void release();

  int64_t sampleIntervalMs() const { return sampleIntervalMs_; }
  const QoeMetrics& metrics() const { return metrics_; }
  int32_t queuedRecords() const { return queue_.size(); }

 private:
  bool hasCollectionChannelLocked() const;
  bool hasUploadChannelLocked() const;
  void refreshFromRemoteLocked(int64_t now);
  void applySnapshotLocked(const QoePolicySnapshot& snapshot, const std::string& reason);

  Deps deps_;
  QoeMetrics metrics_;
  QoeRecordQueue queue_;
  QoeJsonPayloadEncoder encoder_;
  QoeJsonResponseParser parser_;
  mutable std::mutex stateMutex_;
  std::atomic<bool> enabled_;
  std::optional<std::string> userId_;
  std::optional<std::string> roomId_;
  OrvanQoEUploader* appUploader_ = nullptr;
  std::string uploadUrl_;
  const int64_t sampleIntervalMs_;
  std::mutex policyMutex_;
  const QoePolicySnapshot defaults_;
  QoePolicySnapshot active_;
  std::optional<QoePolicySnapshot> pending_;
  uint64_t lastRemoteGeneration_ = 0;
  // The remote switch ("qoe_enabled" of the published object).
  std::atomic<bool> remoteEnabled_{true};
  std::atomic<bool> terminallyStopped_{false};
  std::atomic<bool> released_{false};
  std::unique_ptr<QoeBatchUploader> batchUploader_;
  std::unique_ptr<QoeSessionManager> sessionManager_;
};

}  // namespace orvan::qoe
