// The default uploader: one worker thread that posts each batch to the
// ingest service with its headers and turns the answer into a success or a
// failure with a retry hint; at the end of a session it sends the last
// batches without waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qoe/qoe_http_transport.h"
#include "qoe/qoe_uploader.h"

namespace orvan::qoe {

class QoeHttpUploader final : public OrvanQoEUploader {
 public:
  struct Options {
    std::function<std::string()> urlProvider;
    std::function<std::string()> ingestKeyProvider;
    int32_t timeoutMs = 30000;
    std::function<QoeHttpResponse(const QoeHttpRequest&)> transport;
    std::function<bool(const QoeHttpRequest&)> noWaitTransport;
    std::function<void(int32_t)> statusListener;
    std::function<int64_t()> clockMs;
  };

  explicit QoeHttpUploader(Options options);
  ~QoeHttpUploader() override;
  QoeHttpUploader(const QoeHttpUploader&) = delete;
  QoeHttpUploader& operator=(const QoeHttpUploader&) = delete;

  // Any thread: queues the send; the callback runs on the worker thread.
  void upload(const std::string& payload, std::shared_ptr<OrvanQoEUploadCallback> callback) override;
  // Starts the send on the fire-and-forget transport; the answer is never seen.
  bool sendNoWait(const std::string& payload);
  // Sends what is queued, then ends the worker. Not from the worker.
  void stop();
  // Drops what is queued, cancels the send in flight, ends the worker.
  void abort();

  // The delay a Retry-After value asks for: seconds, or an HTTP date.
  static std::optional<int64_t> parseRetryAfterMs(const std::string& value, int64_t nowMs);

 private:
  int64_t nowMs() const;
  void workerLoop();
  void send(const std::string& payload, const std::shared_ptr<OrvanQoEUploadCallback>& callback,
            const std::string& url, const std::string& key);

  const Options options_;
  const std::shared_ptr<QoeHttpCancel> cancelToken_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace orvan::qoe
