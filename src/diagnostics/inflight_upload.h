// One upload of the diagnostics (log archive, result report, stored crash
// report) while it is being sent. The SDK's stop aborts every upload in
// flight through its token, and after the stop no upload starts in this
// process: an exit never waits for a transfer's timeout.
#pragma once

#include <memory>

#include "internal/http_request.h"

namespace orvan::diagnostics {

// Registered from construction to destruction; free-threaded.
class InflightUpload {
 public:
  InflightUpload();
  ~InflightUpload();
  InflightUpload(const InflightUpload&) = delete;
  InflightUpload& operator=(const InflightUpload&) = delete;

  // The SDK is stopping: send nothing.
  bool refused() const { return token_ == nullptr; }
  // To hand to the transfer; null when refused.
  const streaming::HttpCancel* token() const { return token_.get(); }
  // The SDK's stop aborted (or refused) this upload.
  bool cancelled() const { return token_ == nullptr || token_->cancelled(); }

 private:
  std::shared_ptr<streaming::HttpCancel> token_;
};

}  // namespace orvan::diagnostics
