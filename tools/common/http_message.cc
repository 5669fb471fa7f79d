#include "http_message.h"

#include <algorithm>
#include <cctype>

#include "wire/json_limits.h"
#include "wire/percent_encoding.h"

namespace orvan::internal {
namespace {

constexpr size_t kMaxContentLengthDigits = 10;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 token characters, for methods and field names.
bool IsToken(std::string_view text) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<HttpRequestHead> Fail(int status, const std::string& why, int* failureStatus,
                                    std::string* problem) {
  *failureStatus = status;
  *problem = why;
  return std::nullopt;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& f) { return SameName(f.first, name); });
}

std::optional<std::string> HttpRequest::queryParam(std::string_view name) const {
  for (auto& [n, v] : ParseQuery(query)) {
    if (n == name) return v;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::Json(int status, const nlohmann::json& body) {
  HttpResponse response;
  response.status = status;
  response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return response;
}

HttpResponse HttpResponse::SharedJson(std::shared_ptr<const std::string>& cache,
                                      const std::function<nlohmann::json()>& build) {
  if (!cache) cache = std::make_shared<const std::string>(Json(200, build()).body);
  HttpResponse response;
  response.sharedBody = cache;
  return response;
}

HttpResponse HttpResponse::Error(int status, const std::string& message) {
  return Json(status, nlohmann::json{{"error", message}});
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string contentType) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.contentType = std::move(contentType);
  return response;
}

HttpResponse HttpResponse::BadJsonBody() {
  return Error(400, "the body must be JSON nested at most " + std::to_string(wire::kMaxJsonNesting) + " levels deep");
}

std::optional<HttpRequestHead> ParseRequestHead(std::string_view head, size_t maxBodyBytes,
                                                int* failureStatus, std::string* problem) {
  HttpRequestHead out;
  HttpRequest& request = out.request;
  size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const size_t firstSpace = requestLine.find(' ');
  const size_t secondSpace = requestLine.find(' ', firstSpace == std::string_view::npos ? 0 : firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos ||
      requestLine.find(' ', secondSpace + 1) != std::string_view::npos) {
    return Fail(400, "malformed request line", failureStatus, problem);
  }
  request.method = std::string(requestLine.substr(0, firstSpace));
  request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  const std::string_view version = requestLine.substr(secondSpace + 1);
  if (!IsToken(request.method) || request.target.empty() || request.target.front() != '/' ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return Fail(400, "malformed request line", failureStatus, problem);
  }
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);

  std::optional<size_t> contentLength;
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Fail(400, "malformed header field", failureStatus, problem);
    }
    std::string name(line.substr(0, colon));
    std::string value(Trim(line.substr(colon + 1)));
    if (SameName(name, "Transfer-Encoding")) {
      return Fail(501, "Transfer-Encoding is not supported; send Content-Length", failureStatus, problem);
    }
    if (SameName(name, "Content-Length")) {
      if (!IsDigits(value) || value.size() > kMaxContentLengthDigits) {
        return Fail(400, "bad Content-Length", failureStatus, problem);
      }
      const size_t length = std::stoull(value);
      if (contentLength && *contentLength != length) return Fail(400, "bad Content-Length", failureStatus, problem);
      contentLength = length;
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  out.contentLength = contentLength.value_or(0);
  if (out.contentLength > maxBodyBytes) return Fail(413, "request body too large", failureStatus, problem);
  return out;
}

std::string BearerTokenOf(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() < kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return {};
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  return std::string(token);
}

HttpFields ParseQuery(std::string_view query) {
  HttpFields out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      out.emplace_back(wire::PercentDecode(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : wire::PercentDecode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "Status";
}

std::string SerializeResponseHead(const HttpResponse& response, std::string_view version) {
  std::string out = std::string(version) + " " + std::to_string(response.status) + " " + StatusText(response.status) + "\r\n";
  if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(response.bodyText().size()) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace orvan::internal
