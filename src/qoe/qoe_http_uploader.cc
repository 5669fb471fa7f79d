#include "qoe/qoe_http_uploader.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "internal/webrtc_compat.h"
#include "qoe/qoe_batch_json.h"

namespace orvan::qoe {
namespace {

constexpr char kThreadName[] = "orvan.qoe.http";
constexpr int64_t kFailureLogIntervalMs = 60000;
constexpr size_t kLoggedBodyBytes = 512;
constexpr int64_t kRetryAfterSecondsCap = 9223372036854775LL;

std::atomic<int64_t> g_lastFailureLogMs{0};
std::atomic<int32_t> g_suppressedFailures{0};

int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

QoeHttpRequest makeUploadRequest(const std::string& url, const std::string& key, const std::string& payload,
                                 int32_t timeoutMs, int64_t clientNowMs) {
  QoeHttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-QoE-Key", key},
                     {"X-QoE-Client-Now", std::to_string(clientNowMs)}};
  request.body = payload;
  request.timeoutMs = timeoutMs;
  return request;
}

// The key is a credential: only its length reaches the log.
std::string describeKey(const std::string& key) { return "<" + std::to_string(key.size()) + " chars>"; }

}  // namespace

QoeHttpUploader::QoeHttpUploader(Options options)
    : options_(std::move(options)), cancelToken_(std::make_shared<QoeHttpCancel>()) {
  worker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), kThreadName);
    workerLoop();
  });
}

QoeHttpUploader::~QoeHttpUploader() { stop(); }

int64_t QoeHttpUploader::nowMs() const { return options_.clockMs ? options_.clockMs() : systemNowMs(); }

void QoeHttpUploader::upload(const std::string& payload, std::shared_ptr<OrvanQoEUploadCallback> callback) {
  const std::string url = options_.urlProvider ? options_.urlProvider() : std::string();
  const std::string key = options_.ingestKeyProvider ? options_.ingestKeyProvider() : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    tasks_.push_back([this, payload, callback = std::move(callback), url, key] { send(payload, callback, url, key); });
  }
  wake_.notify_one();
}

void QoeHttpUploader::send(const std::string& payload, const std::shared_ptr<OrvanQoEUploadCallback>& callback,
                           const std::string& url, const std::string& key) {
  QoeHttpRequest request = makeUploadRequest(url, key, payload, options_.timeoutMs, nowMs());
  request.cancel = cancelToken_;
  RTC_LOG(LS_VERBOSE) << "[QoE] [QoeHttpUploader] Sending QOE batch url=" << url << " key=" << describeKey(key)
                      << " size=" << payload.size() << " bytes";
  const QoeHttpResponse response = options_.transport(request);
  if (options_.statusListener) options_.statusListener(response.status);
  if (response.status >= 200 && response.status <= 299) {
    RTC_LOG(LS_VERBOSE) << "[QoE] [QoeHttpUploader] QOE " << response.status << " response: " << response.body;
    callback->onSuccess(response.body);
    return;
  }
  std::optional<int64_t> retryAfterMs;
  if (!response.retryAfter.empty()) retryAfterMs = parseRetryAfterMs(response.retryAfter, nowMs());
  const int64_t now = systemNowMs();
  const std::string body = response.body.substr(0, kLoggedBodyBytes);
  if (now - g_lastFailureLogMs.load() < kFailureLogIntervalMs) {
    g_suppressedFailures.fetch_add(1);
    RTC_LOG(LS_VERBOSE) << "[QoE] [QoeHttpUploader] QOE " << response.status
                        << " retryAfter=" << response.retryAfter << " response: " << body;
  } else {
    g_lastFailureLogMs.store(now);
    const int32_t suppressed = g_suppressedFailures.exchange(0);
    RTC_LOG(LS_WARNING) << "[QoE] [QoeHttpUploader] QOE " << response.status
                        << " retryAfter=" << response.retryAfter << " response: " << body << " (+" << suppressed
                        << " failures in the last minute not logged)";
  }
  std::optional<std::string> errorText;
  if (!response.body.empty()) {
    const QoeUploadResponse parsed = QoeJsonResponseParser().parse(response.body);
    errorText = parsed.message && !parsed.message->empty() ? *parsed.message : response.body;
  }
  callback->onFailure(response.status, errorText, retryAfterMs);
}

void QoeHttpUploader::workerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool QoeHttpUploader::sendNoWait(const std::string& payload) {
  if (!options_.urlProvider) return false;
  const std::string url = options_.urlProvider();
  if (url.empty() || !options_.noWaitTransport) return false;
  const std::string key = options_.ingestKeyProvider ? options_.ingestKeyProvider() : std::string();
  const bool started = options_.noWaitTransport(makeUploadRequest(url, key, payload, options_.timeoutMs, nowMs()));
  RTC_LOG(LS_INFO) << "[QoE] [QoeHttpUploader] " << (started ? "Sent" : "Could not send")
                   << " final QOE batch (not waiting for the response) size=" << payload.size() << " bytes";
  return started;
}

void QoeHttpUploader::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void QoeHttpUploader::abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  cancelToken_->cancel();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::optional<int64_t> QoeHttpUploader::parseRetryAfterMs(const std::string& value, int64_t nowMs) {
  const char* const kBlank = " \t\n\r";
  const size_t first = value.find_first_not_of(kBlank);
  if (first == std::string::npos) return std::nullopt;
  const std::string text = value.substr(first, value.find_last_not_of(kBlank) - first + 1);
  bool digits = true;
  for (const char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return std::nullopt;
    return std::min<int64_t>(v, kRetryAfterSecondsCap) * 1000;
  }
  std::tm tm{};
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return std::nullopt;
  const time_t when = timegm(&tm);
  if (when == static_cast<time_t>(-1)) return std::nullopt;
  const int64_t ms = static_cast<int64_t>(when) * 1000;
  return ms > nowMs ? ms - nowMs : 0;
}

}  // namespace orvan::qoe
