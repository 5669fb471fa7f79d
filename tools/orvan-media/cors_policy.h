// Answers to web pages of other origins (the Fetch standard's CORS): which
// origins may read the server's answers, the preflight of a request that
// carries Authorization or an SDP body, and the answer headers (Location,
// ETag ...) a page's script may read. Pure rules, free-threaded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http_message.h"

namespace orvan::media {

struct CorsSettings {
  // Origins whose pages may read the answers ("https://host[:port]"); empty:
  // any. CORS only decides what a browser lets a page read: tokens decide
  // who may publish or play.
  std::vector<std::string> allowedOrigins;
};

// A comma-separated list of origins ("*" for any) read into `out`; false
// with `error` saying which entry is not an origin.
bool ParseAllowedOrigins(const std::string& text, CorsSettings* out, std::string* error);

// Whether `request` is a preflight (OPTIONS naming the method to come).
bool IsCorsPreflight(const internal::HttpRequest& request);

// The headers an answer to `request` carries for its page: none when the
// request names no Origin, or one not allowed. A preflight's answer names
// the methods and request headers allowed too.
internal::HttpFields CorsHeaders(const CorsSettings& settings, const internal::HttpRequest& request);

}  // namespace orvan::media
