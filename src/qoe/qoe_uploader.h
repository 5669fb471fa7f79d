// The seam between the batch uploader and whatever sends a batch: the
// default HTTP uploader, or one the application supplies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvan::qoe {

// One result; exactly one call per upload, from any thread.
class OrvanQoEUploadCallback {
 public:
  virtual ~OrvanQoEUploadCallback() = default;
  virtual void onSuccess(const std::optional<std::string>& body) = 0;
  virtual void onFailure(int32_t status, const std::optional<std::string>& message,
                         std::optional<int64_t> retryAfterMs) = 0;
};

class OrvanQoEUploader {
 public:
  virtual ~OrvanQoEUploader() = default;
  // Called on the QoE executor thread; must return promptly.
  virtual void upload(const std::string& payload, std::shared_ptr<OrvanQoEUploadCallback> callback) = 0;
};

}  // namespace orvan::qoe
