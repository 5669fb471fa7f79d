#include "whip/media_exchange.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "internal/http_request.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"

namespace orvan::whip {
namespace {

constexpr char kSdpContentType[] = "application/sdp";
constexpr char kZlmApiPath[] = "/index/api/";

std::string CaFile() {
  return internal::InternalConfig::instance()
      .getString(streaming::kHttpConfigSection, streaming::kHttpCaFileKey)
      .value_or("");
}

internal::HttpExchangeRequest BaseRequest(const std::string& method, const std::string& url,
                                          const std::string& host, const std::string& bearerToken,
                                          std::chrono::milliseconds timeout, size_t maxBodyBytes) {
  internal::HttpExchangeRequest request;
  request.method = method;
  request.url = url;
  request.timeout = timeout;
  request.maxBodyBytes = maxBodyBytes;
  request.caFile = CaFile();
  if (!host.empty()) request.headers.emplace_back("Host", host);
  if (!bearerToken.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearerToken);
  return request;
}

// scheme://authority of an absolute http(s) URL, lower-cased; empty otherwise.
std::string OriginOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin = url.substr(0, end);
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) return {};
  return origin;
}

}  // namespace

void StopSignal::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void StopSignal::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool StopSignal::isSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool StopSignal::waitFor(std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait.count() > 0) changed_.wait_for(lock, wait, [this] { return set_; });
  return set_;
}

bool IsRetryableStatus(int status) { return status == 406 || status == 502 || status == 503; }

std::optional<std::string> AnswerSdpFromBody(const std::string& body) {
  if (body.empty()) return std::nullopt;
  if (body.front() != '{') return body;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  const auto sdp = parsed.find("sdp");
  if (sdp == parsed.end() || !sdp->is_string()) return std::nullopt;
  std::string text = sdp->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string SameOriginResourceUrl(const std::string& requestUrl, const std::string& location) {
  if (location.empty()) return {};
  std::string resolved = streaming::ResolveLocationUrl(requestUrl, location);
  const std::string origin = OriginOf(requestUrl);
  if (origin.empty() || OriginOf(resolved) != origin) return {};
  return resolved;
}

std::string HostHeaderFor(const std::string& url, const std::string& vhost) {
  if (url.find(kZlmApiPath) != std::string::npos) return {};
  return vhost;
}

std::string UrlForLog(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

OfferResult ExchangeOffer(const OfferRequest& request, const StopSignal& stop) {
  OfferResult result;
  const std::string& tag = request.logTag;
  RTC_LOG(LS_INFO) << tag << ": Sending WHIP offer to " << UrlForLog(request.url);
  std::chrono::milliseconds delay = request.firstRetryDelay;
  for (int attempt = 1; attempt <= request.maxAttempts; ++attempt) {
    if (stop.isSet()) {
      RTC_LOG(LS_WARNING) << tag << ": WHIP offer aborted - stop requested";
      result.outcome = OfferResult::Outcome::kStopped;
      return result;
    }
    if (attempt > 1) {
      RTC_LOG(LS_WARNING) << tag << ": WHIP offer attempt " << attempt << " of " << request.maxAttempts;
    }
    result.attempts = attempt;
    internal::HttpExchangeRequest http = BaseRequest("POST", request.url, request.host, request.bearerToken,
                                                     request.attemptTimeout, request.maxAnswerBytes);
    http.headers.emplace_back("Content-Type", request.contentType.empty() ? kSdpContentType : request.contentType);
    http.body = request.offerSdp;
    const internal::HttpGetResult answer = internal::HttpExchange(http);

    bool retry = false;
    if (answer.outcome != internal::HttpGetResult::Outcome::kAnswered) {
      result.outcome = OfferResult::Outcome::kTransportError;
      result.detail = answer.outcome == internal::HttpGetResult::Outcome::kTimedOut   ? "Request timed out"
                      : answer.outcome == internal::HttpGetResult::Outcome::kInvalidUrl ? "Invalid URL"
                                                                                        : answer.error;
      RTC_LOG(LS_ERROR) << tag << ": HTTP POST failed: " << result.detail;
      retry = answer.outcome != internal::HttpGetResult::Outcome::kInvalidUrl;
    } else {
      result.lastStatus = static_cast<int>(answer.status);
      RTC_LOG(LS_INFO) << tag << ": WHIP server returned status " << result.lastStatus;
      if (result.lastStatus != 200 && result.lastStatus != 201) {
        RTC_LOG(LS_ERROR) << tag << ": WHIP server returned error status " << result.lastStatus;
        result.outcome = OfferResult::Outcome::kRefused;
        result.detail = "HTTP " + std::to_string(result.lastStatus);
        retry = IsRetryableStatus(result.lastStatus);
      } else {
        const std::string location = streaming::FindHeader(answer.headers, "Location");
        result.resourceUrl = SameOriginResourceUrl(request.url, location);
        if (!location.empty() && result.resourceUrl.empty()) {
          RTC_LOG(LS_WARNING) << tag << ": WHIP resource on another origin ignored";
        } else if (!result.resourceUrl.empty()) {
          RTC_LOG(LS_INFO) << tag << ": WHIP resource URL: " << UrlForLog(result.resourceUrl);
        }
        std::optional<std::string> sdp = AnswerSdpFromBody(answer.body);
        if (!sdp) {
          RTC_LOG(LS_ERROR) << tag << ": "
                            << (answer.body.empty() ? "Empty SDP answer from WHIP server"
                                                    : "Failed to parse SDP from JSON response");
          result.outcome = OfferResult::Outcome::kBadAnswer;
          result.detail = answer.body.empty() ? "empty answer" : "unreadable answer";
          return result;
        }
        if (answer.body.front() == '{') RTC_LOG(LS_INFO) << tag << ": Parsed SDP from ZLMediaKit JSON response";
        result.answerSdp = std::move(*sdp);
        RTC_LOG(LS_INFO) << tag << ": Received SDP answer (" << result.answerSdp.size() << " bytes)";
        result.outcome = OfferResult::Outcome::kAnswered;
        return result;
      }
    }
    if (!retry || attempt == request.maxAttempts) return result;
    if (stop.isSet()) {
      RTC_LOG(LS_WARNING) << tag << ": WHIP offer aborted during retry - stop requested";
      result.outcome = OfferResult::Outcome::kStopped;
      return result;
    }
    RTC_LOG(LS_WARNING) << tag << ": Retryable failure, will retry in " << delay.count() << "ms";
    if (stop.waitFor(delay)) {
      RTC_LOG(LS_WARNING) << tag << ": WHIP offer aborted during retry - stop requested";
      result.outcome = OfferResult::Outcome::kStopped;
      return result;
    }
    delay *= 2;
  }
  return result;
}

DeleteResult DeleteResource(const std::string& resourceUrl, const std::string& host, const std::string& bearerToken,
                            std::chrono::milliseconds timeout) {
  DeleteResult result;
  const internal::HttpGetResult answer =
      internal::HttpExchange(BaseRequest("DELETE", resourceUrl, host, bearerToken, timeout, 64 * 1024));
  if (answer.outcome == internal::HttpGetResult::Outcome::kAnswered) {
    result.answered = true;
    result.status = static_cast<int>(answer.status);
  } else {
    result.error = answer.outcome == internal::HttpGetResult::Outcome::kTimedOut ? "Request timed out"
                   : answer.outcome == internal::HttpGetResult::Outcome::kInvalidUrl ? "Invalid URL"
                                                                                     : answer.error;
  }
  return result;
}

std::string ResourceAnswer::header(const std::string& name) const { return streaming::FindHeader(headers, name); }

ResourceAnswer CallResource(const ResourceRequest& request) {
  ResourceAnswer result;
  internal::HttpExchangeRequest http = BaseRequest(request.method, request.url, request.host, request.bearerToken,
                                                   request.timeout, request.maxAnswerBytes);
  if (!request.contentType.empty()) http.headers.emplace_back("Content-Type", request.contentType);
  // An empty body is still sent (with its zero length): a POST without one
  // is refused by some servers.
  http.body = request.body;
  internal::HttpGetResult answer = internal::HttpExchange(http);
  if (answer.outcome != internal::HttpGetResult::Outcome::kAnswered) {
    result.error = answer.outcome == internal::HttpGetResult::Outcome::kTimedOut     ? "Request timed out"
                   : answer.outcome == internal::HttpGetResult::Outcome::kInvalidUrl ? "Invalid URL"
                                                                                     : answer.error;
    return result;
  }
  result.answered = true;
  result.status = static_cast<int>(answer.status);
  result.body = std::move(answer.body);
  result.headers = std::move(answer.headers);
  return result;
}

OfferResult PatchOffer(const std::string& resourceUrl, const std::string& host, const std::string& bearerToken,
                       const std::string& offerSdp, std::chrono::milliseconds timeout) {
  OfferResult result;
  result.attempts = 1;
  ResourceRequest request;
  request.method = "PATCH";
  request.url = resourceUrl;
  request.host = host;
  request.bearerToken = bearerToken;
  request.contentType = kSdpContentType;
  request.body = offerSdp;
  request.timeout = timeout;
  const ResourceAnswer answer = CallResource(request);
  if (!answer.answered) {
    result.outcome = OfferResult::Outcome::kTransportError;
    result.detail = answer.error;
    return result;
  }
  result.lastStatus = answer.status;
  if (answer.status != 200) {
    result.outcome = OfferResult::Outcome::kRefused;
    result.detail = "HTTP " + std::to_string(answer.status) + " " + answer.body.substr(0, 200);
    return result;
  }
  std::optional<std::string> sdp = AnswerSdpFromBody(answer.body);
  if (!sdp) {
    result.outcome = OfferResult::Outcome::kBadAnswer;
    result.detail = answer.body.empty() ? "empty answer" : "unreadable answer";
    return result;
  }
  result.answerSdp = std::move(*sdp);
  result.resourceUrl = resourceUrl;
  result.outcome = OfferResult::Outcome::kAnswered;
  return result;
}

}  // namespace orvan::whip
