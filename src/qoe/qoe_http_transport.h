// The SDK's small HTTP calls for its own service traffic, on the shared HTTP
// client (certificates always verified): a blocking call that another thread
// can cancel, and a fire-and-forget call whose outcome nobody learns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/http_request.h"

namespace orvan::qoe {

// Shared between the thread waiting on a request and the one cancelling it.
class QoeHttpCancel {
 public:
  void cancel() { flag_.cancel(); }
  bool cancelled() const { return flag_.cancelled(); }
  const streaming::HttpCancel* flag() const { return &flag_; }

 private:
  streaming::HttpCancel flag_;
};

struct QoeHttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int32_t timeoutMs = 30000;
  std::string method = "POST";
  // https: SHA-256 fingerprints (64 lower-case hex digits, compared as text)
  // one of which the server's leaf certificate must match, on top of the
  // usual chain and host-name checks. Empty: no pinning.
  std::vector<std::string> pins;
  // Cancels the request whether it is pinned or not.
  std::shared_ptr<QoeHttpCancel> cancel;
};

struct QoeHttpResponse {
  // -1: no HTTP response (transport failure, timeout, cancellation, bad URL).
  int32_t status = -1;
  std::string body;
  std::string retryAfter;
  // With pins: the leaf certificate's fingerprint as seen (empty when none
  // was), and whether it matched none of the pins (the status is -1 then).
  std::string seenFingerprint;
  bool pinFailed = false;
};

// Blocks the calling thread until the answer, the timeout or a cancellation.
QoeHttpResponse qoeBlockingHttpPost(const QoeHttpRequest& request);
// Queues the request for the process's sender thread and returns at once;
// false for a URL that is not http(s). The queue is bounded: when full, the
// oldest waiting request is dropped.
bool qoeHttpPostNoWait(const QoeHttpRequest& request);

}  // namespace orvan::qoe
