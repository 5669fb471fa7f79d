#include "tarvik/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace orvan::internal {
namespace {

constexpr char kAllowedProtocols[] = "http,https";

struct BodySink {
  std::string* body;
  size_t limit;
  bool overflowed = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (sink->body->size() + bytes > sink->limit) {
    sink->overflowed = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, bytes);
  return bytes;
}

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsCurlUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

}  // namespace

HttpGetResult HttpGet(const HttpGetRequest& request) {
  EnsureCurlInitialised();
  HttpGetResult result;
  if (!IsCurlUrl(request.url)) {
    result.outcome = HttpGetResult::Outcome::kInvalidUrl;
    return result;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "cannot create an HTTP handle";
    return result;
  }
  curl_slist* rawHeaders = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "name;" is curl's spelling of a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    rawHeaders = curl_slist_append(rawHeaders, line.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(rawHeaders, curl_slist_free_all);

  BodySink sink{&result.body, request.maxBodyBytes};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    result.outcome = HttpGetResult::Outcome::kAnswered;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
  }
  result.body.clear();
  if (code == CURLE_OPERATION_TIMEDOUT) {
    result.outcome = HttpGetResult::Outcome::kTimedOut;
  } else if (code == CURLE_URL_MALFORMAT) {
    result.outcome = HttpGetResult::Outcome::kInvalidUrl;
  } else if (sink.overflowed) {
    result.error = "response body larger than " + std::to_string(request.maxBodyBytes) + " bytes";
  } else {
    result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  }
  return result;
}

}  // namespace orvan::internal
