// The HTTP side of WHIP and WHEP: an SDP offer POSTed to the media server with
// a bounded number of attempts, the answer read from a plain or JSON body,
// the resource URL from Location, and the DELETE that ends the resource.
// The WHIP publisher uses it today; the WHEP player and the group session
// controller are meant to use the same calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvan::whip {

// A stop request that ends retry waits at once.
// Threads: free-threaded.
class StopSignal {
 public:
  void set();
  void clear();
  bool isSet() const;
  // Sleeps up to `wait`; true when a stop is (or becomes) set.
  bool waitFor(std::chrono::milliseconds wait) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;  // guarded by mutex_
};

struct OfferRequest {
  std::string url;
  // Host header value; empty sends the URL's own host.
  std::string host;
  // Sent as "Authorization: Bearer ..." when not empty; never logged.
  std::string bearerToken;
  std::string offerSdp;
  // WHIP sends "application/sdp"; WHEP players "text/plain; charset=utf-8".
  std::string contentType = "application/sdp";
  // Limit of one attempt, connection included.
  std::chrono::milliseconds attemptTimeout{3000};
  // Larger answers count as a transport failure.
  size_t maxAnswerBytes = 256 * 1024;
  int maxAttempts = 3;
  // Before the second attempt; doubled before each further one.
  std::chrono::milliseconds firstRetryDelay{500};
  // Put in front of log lines ("WhipPusher").
  std::string logTag = "MediaExchange";
};

struct OfferResult {
  enum class Outcome {
    kAnswered,        // answerSdp holds the answer
    kStopped,         // a stop ended the exchange; nothing to report
    kTransportError,  // no response on the last attempt (refused, timed out, too large)
    kRefused,         // a status other than 200/201 that is not retried, or the last retryable one
    kBadAnswer,       // 200/201 with an empty or unreadable body
  };
  Outcome outcome = Outcome::kTransportError;
  std::string answerSdp;
  // Absolute URL of the resource, from Location; empty when the server sent
  // none or named another origin.
  std::string resourceUrl;
  // Status of the last response (0 when none arrived).
  int lastStatus = 0;
  int attempts = 0;
  // Why it failed, for logs.
  std::string detail;
};

// Status codes worth another attempt: the server is busy or restarting.
bool IsRetryableStatus(int status);

// The SDP of a 200/201 answer body: a JSON object's "sdp" string member when
// the body starts with '{', else the body itself; nullopt when empty or
// unreadable.
std::optional<std::string> AnswerSdpFromBody(const std::string& body);

// `location` made absolute against `requestUrl`; empty when the result has
// another scheme, host or port than the request (the DELETE must not be sent
// to a host the answer chose).
std::string SameOriginResourceUrl(const std::string& requestUrl, const std::string& location);

// Host header for a request to `url`: none for a ZLMediaKit API URL
// ("/index/api/"), else `vhost` (empty: none).
std::string HostHeaderFor(const std::string& url, const std::string& vhost);

// `url` without its query and fragment, for logs (tokens live there).
std::string UrlForLog(const std::string& url);

// POSTs the offer: retried after a transport failure or a retryable status,
// waiting firstRetryDelay, then twice that, ...; `stop` ends it between
// attempts. Runs on the caller's thread (blocks up to about
// maxAttempts x attemptTimeout plus the waits).
OfferResult ExchangeOffer(const OfferRequest& request, const StopSignal& stop);

struct DeleteResult {
  bool answered = false;
  int status = 0;
  std::string error;
};

// A request on a resource learnt from an answer (slot requests, renegotiation):
// one attempt, bounded by `timeout`, the answer's headers kept.
struct ResourceRequest {
  std::string method = "POST";
  std::string url;
  std::string host;
  std::string bearerToken;
  std::string contentType;
  std::string body;
  std::chrono::milliseconds timeout{10000};
  size_t maxAnswerBytes = 256 * 1024;
};

struct ResourceAnswer {
  bool answered = false;
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Why no answer came (for logs).
  std::string error;
  // Value of the first header named `name` (any case); empty when absent.
  std::string header(const std::string& name) const;
};

ResourceAnswer CallResource(const ResourceRequest& request);

// A renegotiation: the new offer PATCHed to the resource; answered only by
// 200 with an SDP body (plain or JSON). One attempt.
OfferResult PatchOffer(const std::string& resourceUrl, const std::string& host, const std::string& bearerToken,
                       const std::string& offerSdp, std::chrono::milliseconds timeout);

// DELETE of a resource learnt from an answer.
DeleteResult DeleteResource(const std::string& resourceUrl, const std::string& host, const std::string& bearerToken,
                            std::chrono::milliseconds timeout);

}  // namespace orvan::whip
