// HTTP/1.1 requests and responses of the tools' small HTTP server: parsing of
// a request head, query decoding, and the response text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvan::internal {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  // The request target as sent, and its parts before and after the first "?".
  std::string target;
  std::string path;
  std::string query;
  // In the order sent, names as sent.
  HttpFields headers;
  std::string body;
  // Peer's IP address.
  std::string remoteAddress;
  bool fromLoopback = false;

  // Value of the first field named `name` (any case); empty when none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Value of the first query parameter `name`, decoded.
  std::optional<std::string> queryParam(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  HttpFields headers;
  std::string body;
  // When set, sent instead of `body`: one copy shared by every answer that
  // carries it (large answers asked by many clients at once).
  std::shared_ptr<const std::string> sharedBody;
  // The server waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Faulty answers for clients under test: only the first `cutAfter` bytes of
  // the body are sent (the head still announces the whole length), then the
  // connection is held open, silent, for `holdAfterCut` and closed.
  std::optional<size_t> cutAfter;
  std::chrono::milliseconds holdAfterCut{0};

  const std::string& bodyText() const { return sharedBody ? *sharedBody : body; }

  static HttpResponse Json(int status, const nlohmann::json& body);
  // A 200 JSON answer whose text is made once and shared by every answer
  // until its owner empties `cache` (when what it shows changes): however many
  // clients ask at once, and however slowly they read, it exists once.
  // `build` makes the JSON when `cache` is empty.
  static HttpResponse SharedJson(std::shared_ptr<const std::string>& cache,
                                 const std::function<nlohmann::json()>& build);
  // {"error": message}
  static HttpResponse Error(int status, const std::string& message);
  static HttpResponse Text(int status, std::string body, std::string contentType = "text/plain");
  // 400 for a body that is not JSON or nests deeper than wire::kMaxJsonNesting
  // (what wire::ParseJsonBounded discards).
  static HttpResponse BadJsonBody();
};

// The head of a request: everything up to the empty line.
struct HttpRequestHead {
  HttpRequest request;
  size_t contentLength = 0;
};

// Parses `head` (request line and fields, CRLF line ends, without the final
// empty line). On failure returns the status to answer (400, 413, 501) and
// sets `problem`.
std::optional<HttpRequestHead> ParseRequestHead(std::string_view head, size_t maxBodyBytes,
                                                int* failureStatus, std::string* problem);

// The token of an "Authorization: Bearer <token>" value (scheme in any case,
// white space around the token dropped); empty for another scheme or none.
std::string BearerTokenOf(std::string_view authorization);

// name=value pairs of a query, "+" and %XX decoded. Malformed escapes stay as sent.
HttpFields ParseQuery(std::string_view query);

// Status line (`version` as "HTTP/1.1"), Content-Type, Content-Length of
// bodyText(), the extra fields, "Connection: close" and the empty line.
std::string SerializeResponseHead(const HttpResponse& response, std::string_view version);
const char* StatusText(int status);

}  // namespace orvan::internal
