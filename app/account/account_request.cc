#include "account/account_request.h"

#include "account/account_log.h"
#include "internal/http_request.h"
#include "wire/json_limits.h"

namespace kestov {

VexiAccountResult AccountRequest(const AccountEndpoint& endpoint, const std::string& method,
                                 const std::string& path, const std::string& bearer,
                                 const nlohmann::json* body, nlohmann::json* out) {
  nlohmann::json ignored;
  nlohmann::json& answer = out ? *out : ignored;
  answer = nlohmann::json();
  if (endpoint.baseUrl.empty()) return VexiAccountResult::Failure(0, "network");

  orvan::internal::HttpExchangeRequest request;
  request.method = method;
  request.url = endpoint.baseUrl + path;
  request.caFile = endpoint.caFile;
  request.timeout = std::chrono::seconds(kAccountRequestTotalSeconds);
  request.stall = std::chrono::seconds(kAccountRequestStallSeconds);
  request.maxBodyBytes = kAccountMaxAnswerBytes;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Cache-Control", "no-cache");
  if (body) {
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);

  const orvan::internal::HttpGetResult result = orvan::internal::HttpExchange(request);
  if (result.outcome != orvan::internal::HttpGetResult::Outcome::kAnswered) {
    if (!result.error.empty()) AccountLogf("[账号] %s %s 没有回应: %s", method.c_str(), path.c_str(),
                                           result.error.c_str());
    return VexiAccountResult::Failure(0, "network");
  }
  const int64_t status = result.status;
  nlohmann::json decoded;
  if (!result.body.empty()) {
    decoded = orvan::wire::ParseJsonBounded(result.body);
    if (decoded.is_discarded()) decoded = nlohmann::json();
  }
  if (status >= 200 && status <= 299 && decoded.is_object()) {
    answer = std::move(decoded);
    VexiAccountResult ok = VexiAccountResult::Success(status);
    return ok;
  }
  std::string code = "unexpected";
  if (decoded.is_object()) {
    auto message = decoded.find("message");
    if (message != decoded.end() && message->is_string() && !message->get<std::string>().empty())
      code = message->get<std::string>();
    answer = std::move(decoded);
  }
  return VexiAccountResult::Failure(status, code);
}

}  // namespace kestov
