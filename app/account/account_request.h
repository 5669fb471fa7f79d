// One exchange with the account server's JSON API: the request primitive that
// every endpoint goes through. Blocking; call from background threads only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "account/account_records.h"

namespace kestov {

// Without data for this long an exchange ends; in all it may take the second.
inline constexpr int kAccountRequestStallSeconds = 15;
inline constexpr int kAccountRequestTotalSeconds = 20;
// Answers above this are refused (covers come as base64 JPEG).
inline constexpr size_t kAccountMaxAnswerBytes = 8 << 20;

struct AccountEndpoint {
  // Without trailing "/"; https:// (certificate and host name verified) or http://.
  std::string baseUrl;
  // PEM file of extra trusted authorities; empty: the system's store.
  std::string caFile;
};

// `method` `baseUrl + path`, "Authorization: Bearer <bearer>" when `bearer` is
// not empty, `body` as compact JSON when it is not null. A 2xx answer whose
// body is a JSON object is ok (the object in `*out`); a failure's code is the
// answer's "message" when a non-empty string, else "unexpected"; no answer
// at all (transport, TLS, time-out, a bad URL) is status 0, "network".
// `*out` is cleared first and also receives the object of an error answer.
VexiAccountResult AccountRequest(const AccountEndpoint& endpoint, const std::string& method,
                                 const std::string& path, const std::string& bearer,
                                 const nlohmann::json* body, nlohmann::json* out);

}  // namespace kestov
