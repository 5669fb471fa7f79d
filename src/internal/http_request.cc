#include "internal/http_request.h"

#include <curl/curl.h>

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
constexpr char kUnknownError[] = "Unknown error";
constexpr char kFallbackMethod[] = "POST";
constexpr char kAllowedProtocols[] = "http,https";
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

bool IsValidUrl(const std::string& url) {
  if (!IsValidUtf8(url)) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

struct Exchange {
  std::string body;
  HttpHeaders headers;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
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

struct Call {
  std::string method;
  const std::string* url;
  const std::string* contentType;
  std::optional<std::string_view> body;
  int32_t timeoutSeconds;
  const std::string* host;
};

bool Fail(std::string& outText, int& outStatus, std::string text) {
  outText = std::move(text);
  outStatus = 0;
  return false;
}

bool Perform(const Call& call, std::string& outText, int& outStatus, HttpHeaders& outHeaders) {
  outHeaders.clear();
  if (!IsValidUrl(*call.url)) return Fail(outText, outStatus, kInvalidUrl);
  if (!IsSafeHeaderValue(*call.contentType) || !IsSafeHeaderValue(*call.host)) {
    return Fail(outText, outStatus, kInvalidHeaderValue);
  }
  // A wait of zero seconds ends before any answer can arrive.
  if (call.timeoutSeconds <= 0) return Fail(outText, outStatus, kTimedOut);

  EnsureCurlInitialised();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(outText, outStatus, kUnknownError);

  // curl would add its own Content-Type to a body and Expect to a large one.
  curl_slist* rawHeaders = curl_slist_append(nullptr, "Expect:");
  rawHeaders = curl_slist_append(
      rawHeaders, call.contentType->empty() ? "Content-Type:" : ("Content-Type: " + *call.contentType).c_str());
  if (!call.host->empty()) rawHeaders = curl_slist_append(rawHeaders, ("Host: " + *call.host).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(rawHeaders, curl_slist_free_all);

  Exchange exchange;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, call.url->c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (call.method == "POST") {
    // POST always carries a body (possibly empty), sent with its length.
    const std::string_view body = call.body.value_or(std::string_view());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else {
    if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (call.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(call.timeoutSeconds));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = internal::InternalConfig::instance()
                                 .getString(kHttpConfigSection, kHttpCaFileKey)
                                 .value_or("");
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OPERATION_TIMEDOUT) return Fail(outText, outStatus, kTimedOut);
  if (code == CURLE_URL_MALFORMAT) return Fail(outText, outStatus, kInvalidUrl);
  if (code != CURLE_OK) {
    std::string description = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    return Fail(outText, outStatus, description.empty() ? kUnknownError : std::move(description));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  outStatus = static_cast<int>(status);
  outText = std::move(exchange.body);
  outHeaders = std::move(exchange.headers);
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
  const Call call{"POST", &url, &contentType, std::string_view(body), timeoutSeconds, &host};
  const bool answered = Perform(call, outText, outStatus, headers);
  if (outLocation != nullptr) *outLocation = answered ? FindHeader(headers, "Location") : std::string();
  return answered;
}

bool HttpRequest(const std::string& method, const std::string& url, const std::string& contentType,
                 const std::string& body, std::string& outText, int& outStatus, HttpHeaders* outHeaders,
                 int32_t timeoutSeconds, const std::string& host) {
  HttpHeaders headers;
  std::optional<std::string_view> givenBody;
  if (!body.empty()) givenBody = body;
  const std::string sentMethod = IsValidUtf8(method) && IsHttpToken(method) ? method : kFallbackMethod;
  const Call call{sentMethod, &url, &contentType, givenBody, timeoutSeconds, &host};
  const bool answered = Perform(call, outText, outStatus, headers);
  if (outHeaders != nullptr) *outHeaders = std::move(headers);
  return answered;
}

bool HttpDelete(const std::string& url, std::string& outText, int& outStatus, int32_t timeoutSeconds,
                const std::string& host) {
  HttpHeaders headers;
  const std::string noContentType;
  const Call call{"DELETE", &url, &noContentType, std::nullopt, timeoutSeconds, &host};
  return Perform(call, outText, outStatus, headers);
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
