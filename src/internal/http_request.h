// The SDK's one synchronous HTTP(S) client, on libcurl: the media-signalling
// exchanges (WHIP/WHEP offers, answers, resource deletion, route lookups) and
// the GETs of the proxy lookups and the remote configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvan::streaming {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Section and key of the internal configuration naming a PEM file of the
// authorities to trust instead of the system's store.
inline constexpr char kHttpConfigSection[] = "http";
inline constexpr char kHttpCaFileKey[] = "ca_file";

// Lets another thread abort a transfer: the transfer checks the flag at least
// once a second and ends with "Request cancelled"; one that has not started
// yet is not sent. Free-threaded.
class HttpCancel {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

// Every call blocks the calling thread for up to `timeoutSeconds` and uses a
// handle of its own, so calls on different threads do not interact. Server
// certificates and host names are always verified. Redirects are followed
// (http and https only; a pinned https request only to https).
//
// Result: true when a response arrived, whatever its status (the caller
// decides on 404 or 500): `outStatus` is the status and `outText` the body.
// False otherwise, with status 0 and `outText` one of "Invalid URL",
// "Invalid header value", "Request timed out", the transport's error text or
// "Unknown error". A transfer aborted through its `HttpCancel` fails with
// "Request cancelled". An empty `host` adds no Host header; an empty content type
// adds no Content-Type header.

// POST with the body (sent even when empty); fills `outLocation` (when not
// null) with the response's Location header, or empties it.
bool HttpPost(const std::string& url, const std::string& contentType, const std::string& body,
              std::string& outText, int& outStatus, std::string* outLocation, int32_t timeoutSeconds,
              const std::string& host = "");

// Certificate pinning of one request, for https: the server's leaf
// certificate must pass the usual chain and host-name checks and its SHA-256
// must be one of `pins`. Empty pins or http: no pinning. The request fills
// the results.
struct CertificatePinning {
  // 64 lower-case hexadecimal digits each.
  std::vector<std::string> pins;
  // The leaf certificate matched none of the pins.
  bool failed = false;
  // Lower-case hexadecimal SHA-256 of the leaf certificate; empty without TLS
  // or without pins.
  std::string seenFingerprint;
};

// Any method; a method that is not an HTTP token (e.g. not UTF-8) is sent as
// "POST". An empty body is not sent. Fills `outHeaders` (when not null) with
// every header of the final response, in the order received. `pinning`
// (when not null) pins the server's certificate and receives what was seen;
// a redirect of a pinned https request that leaves https is refused (a
// transport error), since no pin could be checked there. `stallSeconds` > 0
// also ends the transfer ("Request timed out") when no byte moved either way
// for that long, connecting included (curl reads the rate over its last few
// seconds, so the end comes up to about five seconds later): then a slow but
// steady transfer may run up to `timeoutSeconds`.
bool HttpRequest(const std::string& method, const std::string& url, const std::string& contentType,
                 const std::string& body, std::string& outText, int& outStatus, HttpHeaders* outHeaders,
                 int32_t timeoutSeconds, const std::string& host = "", const HttpCancel* cancel = nullptr,
                 CertificatePinning* pinning = nullptr, int32_t stallSeconds = 0);

// DELETE without content type or body.
bool HttpDelete(const std::string& url, std::string& outText, int& outStatus, int32_t timeoutSeconds,
                const std::string& host = "");

// The absolute URL a Location header value designates; relative locations are
// resolved against the request URL without its query and fragment.
std::string ResolveLocationUrl(const std::string& requestUrl, const std::string& location);

// Value of the first header whose name equals `name` ignoring ASCII case;
// empty when none.
std::string FindHeader(const HttpHeaders& headers, const std::string& name);

}  // namespace orvan::streaming

namespace orvan::internal {

// One GET with the caller's own fields, limits and authorities; the proxy's
// lookups and the remote configuration use it.
struct HttpGetRequest {
  std::string url;
  // Sent in this order; an empty value is sent as an empty field.
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit of the whole exchange, connection included.
  std::chrono::milliseconds timeout{5000};
  // PEM file of extra trusted authorities; the system's store when empty.
  std::string caFile;
  // Larger answers fail as a transport error.
  size_t maxBodyBytes = 64 * 1024;
};

struct HttpGetResult {
  enum class Outcome { kAnswered, kInvalidUrl, kTimedOut, kTransportError };
  Outcome outcome = Outcome::kTransportError;
  // Why a transport error happened.
  std::string error;
  long status = 0;
  std::string body;
  // Every header of the answer, in the order received.
  orvan::streaming::HttpHeaders headers;
};

// Only http and https; certificates and host names are verified; redirects
// are not followed. Blocks the calling thread for up to `timeout`.
HttpGetResult HttpGet(const HttpGetRequest& request);

// Any method with an optional body (the application's JSON APIs): the same
// checks and limits as HttpGet, plus a stall limit.
struct HttpExchangeRequest : HttpGetRequest {
  // An HTTP token; anything else is refused as an invalid URL would be.
  std::string method = "GET";
  // Sent with its length when set (the caller names its Content-Type).
  std::optional<std::string> body;
  // Positive: no byte moving either way for this long (connecting included)
  // ends the exchange as timed out.
  std::chrono::seconds stall{0};
  // Lets another thread abort the exchange (it then fails as a transport
  // error, "Request cancelled"); must outlive the call. Null: not abortable.
  const orvan::streaming::HttpCancel* cancel = nullptr;
  // https: the leaf certificate must also match one of its pins (on top of
  // the usual checks), and it receives what was seen. Null or no pins: none.
  // Must outlive the call.
  orvan::streaming::CertificatePinning* pinning = nullptr;
};
HttpGetResult HttpExchange(const HttpExchangeRequest& request);

}  // namespace orvan::internal
