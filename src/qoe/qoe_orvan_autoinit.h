// The process-wide entry to QoE telemetry: initialised once, lazily, from
// the "qoe" section of the internal configuration when the first session
// that reports QoE starts; builds each session's uploader and runtime and
// keeps the upload URL in step with the proxy address.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/sdk_identity.h"
#include "qoe/qoe_executor.h"
#include "qoe/qoe_http_uploader.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_runtime.h"

namespace orvan::qoe {

inline constexpr char kQoeConfigSection[] = "qoe";
inline constexpr char kQoeUploadPath[] = "/v2/qoe/batch";

struct QoeUploadUrlChoice {
  std::string url;  // empty: telemetry has nowhere to post
  bool explicitUrl = false;
};

// The upload URL from the configuration's `upload_url` and the proxy address:
// the configured URL, unchanged, when it is http(s) with a host; else the
// batch path on the proxy when the proxy names a host (trailing "/" dropped);
// else none. A refused value is logged as an error.
QoeUploadUrlChoice chooseQoeUploadUrl(const std::string& configured, const std::string& proxy);

// Free-threaded.
class OrvanQoE {
 public:
  static OrvanQoE& instance();

  // Reads the configuration unless initialised; without an ingest key and an
  // upload URL QoE stays off and the next call tries again.
  void ensureAutoInit(const std::string& sdkVersion);
  void init(const OrvanQoEConfig& config, const std::string& ingestKey, const std::string& sdkVersion);
  bool isInitialized() const;
  bool buildSessionParts(const std::shared_ptr<QoeExecutor>& executor, std::shared_ptr<QoeHttpUploader>* uploaderOut,
                         std::shared_ptr<QoeRuntime>* runtimeOut);
  void onProxyAddressChanged(const std::string& address);
  void updateUploadUrl(const std::string& url);
  std::string uploadUrl() const;

 private:
  struct SharedUrl {
    std::mutex mutex;
    std::string url;
  };

  OrvanQoE();

  mutable std::mutex mutex_;
  bool initialized_ = false;
  OrvanQoEConfig config_;
  std::string sdkVersion_;
  QoeAppInfo app_;
  QoeDeviceInfo device_;
  std::string installId_;
  std::string ingestKey_;
  const std::shared_ptr<SharedUrl> sharedUrl_ = std::make_shared<SharedUrl>();
  bool explicitUrl_ = false;
};

// Hands the remote configuration's "qoeSample" object and optional-field
// list to QoE after each refresh (once per process).
void connectQoeToRemoteConfig();

}  // namespace orvan::qoe
