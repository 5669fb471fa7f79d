#include "fetch_small.h"

#include <chrono>

#include "internal/http_request.h"

namespace kestov {
namespace {

// The whole exchange, the connection included.
constexpr std::chrono::seconds kSmallFetchTimeout{60};

}  // namespace

std::optional<std::string> FetchSmall(const std::string& url, const std::string& userAgent,
                                      const std::string& caFile, std::string* error) {
  orvan::internal::HttpGetRequest request;
  request.url = url;
  request.headers = {{"User-Agent", userAgent}};
  request.timeout = kSmallFetchTimeout;
  request.caFile = caFile;
  request.maxBodyBytes = kMaxSmallFetchBytes;
  orvan::internal::HttpGetResult result = orvan::internal::HttpGet(request);
  using Outcome = orvan::internal::HttpGetResult::Outcome;
  switch (result.outcome) {
    case Outcome::kInvalidUrl:
      *error = "地址不对 " + url;
      return std::nullopt;
    case Outcome::kTimedOut:
      *error = "Request timed out";
      return std::nullopt;
    case Outcome::kTransportError:
      *error = result.error;
      return std::nullopt;
    case Outcome::kAnswered:
      break;
  }
  if (result.status == 200) return std::move(result.body);
  *error = "HTTP " + std::to_string(result.status) + " " + url;
  return std::nullopt;
}

}  // namespace kestov
