#include "qoe/qoe_http_transport.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"

namespace orvan::qoe {
namespace {

// Fire-and-forget requests waiting for the sender thread.
constexpr size_t kNoWaitQueueLimit = 256;
constexpr char kSenderThreadName[] = "orvan.qoe.send";
// Answers larger than this are not read whole (the ingest answers are tiny).
constexpr size_t kMaxAnswerBytes = 64 * 1024;

bool isHttpUrl(const std::string& url) {
  auto startsWith = [&url](const char* prefix) {
    const std::string p(prefix);
    if (url.size() <= p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

class NoWaitSender {
 public:
  static NoWaitSender& instance() {
    // Never destroyed: the thread may still be sending at process exit.
    static NoWaitSender* sender = new NoWaitSender();
    return *sender;
  }

  void push(QoeHttpRequest request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() >= kNoWaitQueueLimit) {
        queue_.pop_front();
        RTC_LOG(LS_WARNING) << "[QoE] fire-and-forget queue full, dropped the oldest request";
      }
      queue_.push_back(std::move(request));
      if (!started_) {
        started_ = true;
        std::thread([this] {
          pthread_setname_np(pthread_self(), kSenderThreadName);
          run();
        }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      QoeHttpRequest request;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        request = std::move(queue_.front());
        queue_.pop_front();
      }
      request.cancel.reset();
      qoeBlockingHttpPost(request);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QoeHttpRequest> queue_;
  bool started_ = false;
};

}  // namespace

QoeHttpResponse qoeBlockingHttpPost(const QoeHttpRequest& request) {
  QoeHttpResponse response;
  if (request.cancel && request.cancel->cancelled()) return response;
  internal::HttpExchangeRequest exchange;
  exchange.url = request.url;
  exchange.method = request.method.empty() ? "POST" : request.method;
  // Later pairs of one name win, as with the platform's request.
  for (const auto& [name, value] : request.headers) {
    bool replaced = false;
    for (auto& [n, v] : exchange.headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); })) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) exchange.headers.emplace_back(name, value);
  }
  if (!request.body.empty()) exchange.body = request.body;
  exchange.timeout = std::chrono::milliseconds(std::max<int32_t>(1, request.timeoutMs));
  exchange.maxBodyBytes = kMaxAnswerBytes;
  exchange.caFile = internal::InternalConfig::instance()
                        .getString(streaming::kHttpConfigSection, streaming::kHttpCaFileKey)
                        .value_or("");
  if (request.cancel) exchange.cancel = request.cancel->flag();
  streaming::CertificatePinning pinning;
  pinning.pins = request.pins;
  if (!pinning.pins.empty()) exchange.pinning = &pinning;
  const internal::HttpGetResult result = internal::HttpExchange(exchange);
  response.seenFingerprint = pinning.seenFingerprint;
  response.pinFailed = pinning.failed;
  if (result.outcome != internal::HttpGetResult::Outcome::kAnswered) return response;
  response.status = static_cast<int32_t>(result.status);
  response.body = result.body;
  response.retryAfter = streaming::FindHeader(result.headers, "Retry-After");
  return response;
}

bool qoeHttpPostNoWait(const QoeHttpRequest& request) {
  if (!isHttpUrl(request.url)) return false;
  NoWaitSender::instance().push(request);
  return true;
}

}  // namespace orvan::qoe
