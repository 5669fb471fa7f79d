#include "internal/http_request.h"

#include <curl/curl.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/internal_config.h"

namespace orvan::streaming {
namespace {

constexpr char kInvalidUrl[] = "Invalid URL";
constexpr char kInvalidHeaderValue[] = "Invalid header value";
constexpr char kTimedOut[] = "Request timed out";
constexpr char kCancelled[] = "Request cancelled";
constexpr char kUnknownError[] = "Unknown error";
constexpr char kFallbackMethod[] = "POST";
constexpr char kAllowedProtocols[] = "http,https";
constexpr char kSecureProtocols[] = "https";
constexpr long kMaxRedirects = 10;

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t codePoint = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// RFC 9110 token characters: what a request method may hold.
bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A value that could end the header line and start another.
bool IsSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsCurlUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

bool IsValidUrl(const std::string& url) { return IsValidUtf8(url) && IsCurlUrl(url); }

struct Exchange {
  std::string body;
  HttpHeaders headers;
  // 0: no limit.
  size_t maxBodyBytes = 0;
  bool overflowed = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  if (exchange->maxBodyBytes != 0 && exchange->body.size() + bytes > exchange->maxBodyBytes) {
    exchange->overflowed = true;
    return 0;  // makes curl stop with a write error
  }
  exchange->body.append(data, bytes);
  return bytes;
}

std::string_view TrimSpace(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Called once per header line of every response; a status line starts the
// headers of a new response (after an interim 1xx or a redirect).
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    exchange->headers.clear();
    exchange->body.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    exchange->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One exchange as every entry point describes it.
struct Call {
  std::string_view method;
  const std::string& url;
  // Raw header lines in curl's spelling.
  const curl_slist* headers;
  std::optional<std::string_view> body;
  std::chrono::milliseconds timeout;
  // PEM file of the authorities to trust; the system's store when empty.
  const std::string& caFile;
  bool followRedirects;
  size_t maxBodyBytes;
  // https only: the leaf certificate's SHA-256 must be one of its pins, on
  // top of the usual chain and host-name checks. Null or no pins: no pinning.
  CertificatePinning* pinning = nullptr;
  // Checked while the transfer runs; null: it cannot be aborted.
  const HttpCancel* cancel = nullptr;
  // Positive: no byte moving for this long ends the transfer.
  std::chrono::seconds stall{0};
};

bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

int VerifyWithPins(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<CertificatePinning*>(arg);
  if (X509_verify_cert(store) != 1) return 0;
  unsigned char* der = nullptr;
  const int length = i2d_X509(X509_STORE_CTX_get0_cert(store), &der);
  if (length <= 0) return 0;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  static const char kHex[] = "0123456789abcdef";
  check->seenFingerprint.clear();
  for (const unsigned char byte : digest) {
    check->seenFingerprint.push_back(kHex[byte >> 4]);
    check->seenFingerprint.push_back(kHex[byte & 0xF]);
  }
  for (const std::string& pin : check->pins) {
    if (pin == check->seenFingerprint) return 1;
  }
  check->failed = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// curl calls this while the transfer runs, also when no byte moves; non-zero aborts.
int AbortWhenCancelled(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const HttpCancel*>(arg)->cancelled() ? 1 : 0;
}

CURLcode InstallPinCheck(CURL*, void* sslContext, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), VerifyWithPins, arg);
  return CURLE_OK;
}

struct Transfer {
  CURLcode code = CURLE_FAILED_INIT;
  // curl's own words for a failure, when it has some.
  std::string errorText;
  long status = 0;
  Exchange exchange;
};

// The URL has been checked by the caller. Certificates and host names are
// always verified; only http and https are spoken.
Transfer Perform(const Call& call) {
  Transfer transfer;
  transfer.exchange.maxBodyBytes = call.maxBodyBytes;
  EnsureCurlInitialised();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return transfer;

  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  const bool pinned = call.pinning != nullptr && !call.pinning->pins.empty();
  if (call.followRedirects) {
    // Over http no pin can be checked: a pinned https exchange stays on https
    // (a new https host is checked against the pins again).
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     pinned && IsHttpsUrl(call.url) ? kSecureProtocols : kAllowedProtocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  const std::string method(call.method);
  if (method == "GET" && !call.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    // POST always carries a body (possibly empty), sent with its length.
    const std::string_view body = call.body.value_or(std::string_view());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else {
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (call.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, call.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  if (call.stall.count() > 0) {
    // Under one byte a second over the stall time counts as no progress.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(call.stall.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<int64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(call.stall).count(),
                         call.timeout.count())));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!call.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, call.caFile.c_str());
  if (pinned) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, InstallPinCheck);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, call.pinning);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer.exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer.exchange);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (call.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, call.cancel);
  }

  transfer.code = curl_easy_perform(h);
  transfer.errorText = errorText[0] != '\0' ? errorText : curl_easy_strerror(transfer.code);
  if (transfer.code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
  return transfer;
}

bool Fail(std::string& outText, int& outStatus, std::string text) {
  outText = std::move(text);
  outStatus = 0;
  return false;
}

// The media-signalling exchanges: the configured authorities, redirects
// followed, failures reported as text.
bool Send(std::string_view method, const std::string& url, const std::string& contentType,
          std::optional<std::string_view> body, int32_t timeoutSeconds, const std::string& host,
          std::string& outText, int& outStatus, HttpHeaders& outHeaders, CertificatePinning* pinning = nullptr,
          const HttpCancel* cancel = nullptr, int32_t stallSeconds = 0) {
  outHeaders.clear();
  if (!IsValidUrl(url)) return Fail(outText, outStatus, kInvalidUrl);
  if (!IsSafeHeaderValue(contentType) || !IsSafeHeaderValue(host)) {
    return Fail(outText, outStatus, kInvalidHeaderValue);
  }
  // A wait of zero seconds ends before any answer can arrive.
  if (timeoutSeconds <= 0) return Fail(outText, outStatus, kTimedOut);
  if (cancel != nullptr && cancel->cancelled()) return Fail(outText, outStatus, kCancelled);

  // curl would add its own Content-Type to a body and Expect to a large one.
  curl_slist* rawHeaders = curl_slist_append(nullptr, "Expect:");
  rawHeaders = curl_slist_append(
      rawHeaders, contentType.empty() ? "Content-Type:" : ("Content-Type: " + contentType).c_str());
  if (!host.empty()) rawHeaders = curl_slist_append(rawHeaders, ("Host: " + host).c_str());
  const HeaderList headers(rawHeaders, curl_slist_free_all);

  const std::string caFile = internal::InternalConfig::instance()
                                 .getString(kHttpConfigSection, kHttpCaFileKey)
                                 .value_or("");
  const Call call{method, url, headers.get(), body, std::chrono::seconds(timeoutSeconds), caFile,
                  /*followRedirects=*/true, /*maxBodyBytes=*/0, pinning, cancel,
                  std::chrono::seconds(std::max(stallSeconds, 0))};
  Transfer transfer = Perform(call);
  if (transfer.code == CURLE_OPERATION_TIMEDOUT) return Fail(outText, outStatus, kTimedOut);
  if (transfer.code == CURLE_ABORTED_BY_CALLBACK) return Fail(outText, outStatus, kCancelled);
  if (transfer.code == CURLE_URL_MALFORMAT) return Fail(outText, outStatus, kInvalidUrl);
  if (transfer.code != CURLE_OK) {
    return Fail(outText, outStatus, transfer.errorText.empty() ? kUnknownError : std::move(transfer.errorText));
  }
  outStatus = static_cast<int>(transfer.status);
  outText = std::move(transfer.exchange.body);
  outHeaders = std::move(transfer.exchange.headers);
  return true;
}

// Index just past the authority of `url` (its first "/", "?" or "#" after
// "://"), or npos when the URL has no "://".
size_t AuthorityEnd(const std::string& url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::string::npos;
  const size_t end = url.find_first_of("/?#", schemeEnd + 3);
  return end == std::string::npos ? url.size() : end;
}

}  // namespace

bool HttpPost(const std::string& url, const std::string& contentType, const std::string& body,
              std::string& outText, int& outStatus, std::string* outLocation, int32_t timeoutSeconds,
              const std::string& host) {
  HttpHeaders headers;
  const bool answered =
      Send("POST", url, contentType, std::string_view(body), timeoutSeconds, host, outText, outStatus, headers);
  if (outLocation != nullptr) *outLocation = answered ? FindHeader(headers, "Location") : std::string();
  return answered;
}

bool HttpRequest(const std::string& method, const std::string& url, const std::string& contentType,
                 const std::string& body, std::string& outText, int& outStatus, HttpHeaders* outHeaders,
                 int32_t timeoutSeconds, const std::string& host, const HttpCancel* cancel,
                 CertificatePinning* pinning, int32_t stallSeconds) {
  HttpHeaders headers;
  std::optional<std::string_view> givenBody;
  if (!body.empty()) givenBody = body;
  const std::string sentMethod = IsValidUtf8(method) && IsHttpToken(method) ? method : kFallbackMethod;
  if (pinning != nullptr) {
    pinning->failed = false;
    pinning->seenFingerprint.clear();
  }
  const bool answered = Send(sentMethod, url, contentType, givenBody, timeoutSeconds, host, outText, outStatus,
                             headers, pinning, cancel, stallSeconds);
  if (outHeaders != nullptr) *outHeaders = std::move(headers);
  return answered;
}

bool HttpDelete(const std::string& url, std::string& outText, int& outStatus, int32_t timeoutSeconds,
                const std::string& host) {
  HttpHeaders headers;
  const std::string noContentType;
  return Send("DELETE", url, noContentType, std::nullopt, timeoutSeconds, host, outText, outStatus, headers);
}

std::string ResolveLocationUrl(const std::string& requestUrl, const std::string& location) {
  if (location.empty()) return {};
  if (location.find("://") != std::string::npos) return location;
  const size_t authorityEnd = AuthorityEnd(requestUrl);
  if (authorityEnd == std::string::npos) return location;
  if (location.rfind("//", 0) == 0) return requestUrl.substr(0, requestUrl.find("://") + 1) + location;
  if (location.front() == '/') return requestUrl.substr(0, authorityEnd) + location;
  // Relative to the request's path: a "/" in its query or fragment does not count.
  const size_t pathEnd = requestUrl.find_first_of("?#", authorityEnd);
  const std::string base = requestUrl.substr(0, pathEnd);
  const size_t lastSlash = base.rfind('/');
  if (lastSlash != std::string::npos && lastSlash >= authorityEnd) return base.substr(0, lastSlash + 1) + location;
  return base.substr(0, authorityEnd) + "/" + location;
}

std::string FindHeader(const HttpHeaders& headers, const std::string& name) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [headerName, value] : headers) {
    if (headerName.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = lower(headerName[i]) == lower(name[i]);
    if (same) return value;
  }
  return {};
}

}  // namespace orvan::streaming

namespace orvan::internal {

HttpGetResult HttpGet(const HttpGetRequest& request) {
  HttpExchangeRequest exchange;
  static_cast<HttpGetRequest&>(exchange) = request;
  return HttpExchange(exchange);
}

HttpGetResult HttpExchange(const HttpExchangeRequest& request) {
  HttpGetResult result;
  streaming::EnsureCurlInitialised();
  if (!streaming::IsCurlUrl(request.url) || !streaming::IsHttpToken(request.method)) {
    result.outcome = HttpGetResult::Outcome::kInvalidUrl;
    return result;
  }
  if (request.cancel != nullptr && request.cancel->cancelled()) {
    result.error = "Request cancelled";
    return result;
  }
  for (const auto& [name, value] : request.headers) {
    if (!streaming::IsHttpToken(name) || !streaming::IsSafeHeaderValue(value)) {
      result.error = "Invalid header value";
      return result;
    }
  }
  curl_slist* rawHeaders = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "name;" is curl's spelling of a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    rawHeaders = curl_slist_append(rawHeaders, line.c_str());
  }
  // curl would otherwise hold a larger body back for a 100-continue.
  if (request.body) rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  const streaming::HeaderList headers(rawHeaders, curl_slist_free_all);
  std::optional<std::string_view> body;
  if (request.body) body = *request.body;
  if (request.pinning != nullptr) {
    request.pinning->failed = false;
    request.pinning->seenFingerprint.clear();
  }
  const streaming::Call call{request.method, request.url, headers.get(), body, request.timeout, request.caFile,
                             /*followRedirects=*/false, request.maxBodyBytes, request.pinning, request.cancel,
                             request.stall};
  streaming::Transfer transfer = streaming::Perform(call);
  if (transfer.code == CURLE_OK) {
    result.outcome = HttpGetResult::Outcome::kAnswered;
    result.status = transfer.status;
    result.body = std::move(transfer.exchange.body);
    result.headers = std::move(transfer.exchange.headers);
    return result;
  }
  if (transfer.code == CURLE_OPERATION_TIMEDOUT) {
    result.outcome = HttpGetResult::Outcome::kTimedOut;
  } else if (transfer.code == CURLE_URL_MALFORMAT) {
    result.outcome = HttpGetResult::Outcome::kInvalidUrl;
  } else if (transfer.exchange.overflowed) {
    result.error = "response body larger than " + std::to_string(request.maxBodyBytes) + " bytes";
  } else if (transfer.errorText.empty()) {
    result.error = "cannot create an HTTP handle";
  } else {
    result.error = std::move(transfer.errorText);
  }
  return result;
}

}  // namespace orvan::internal
