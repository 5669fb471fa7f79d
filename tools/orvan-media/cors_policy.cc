#include "cors_policy.h"

#include <algorithm>
#include <cctype>

namespace orvan::media {
namespace {

constexpr char kAnyOrigin[] = "*";
constexpr char kAllowedMethods[] = "POST, PATCH, DELETE, OPTIONS";
// What WHIP and WHEP clients send beyond the simple headers: a bearer token,
// an SDP or trickle body type, and the resource's ETag for PATCH.
constexpr char kAllowedRequestHeaders[] = "Authorization, Content-Type, If-Match";
// What a page needs to read: the resource's URL and version, links to ICE
// servers, what PATCH takes, and the slot protocol's answers.
constexpr char kExposedHeaders[] =
    "Location, ETag, Link, Accept-Patch, Accept-Post, WWW-Authenticate, X-Webrtc-Slot-Source, "
    "X-Webrtc-Slot-State, X-Webrtc-Slot-Codecs, X-Webrtc-Slot-Reject";
// Browsers keep a preflight's answer at most this long (Chromium: two hours).
constexpr char kPreflightMaxAgeSeconds[] = "7200";

std::string Trimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// "scheme://host[:port]" with nothing after, as a browser sends it.
bool IsOrigin(const std::string& text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0) return false;
  const std::string rest = text.substr(scheme + 3);
  if (rest.empty()) return false;
  for (char c : text.substr(0, scheme)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

bool ParseAllowedOrigins(const std::string& text, CorsSettings* out, std::string* error) {
  std::vector<std::string> origins;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string entry = Trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (entry == kAnyOrigin) {
      any = true;
    } else if (IsOrigin(entry)) {
      origins.push_back(entry);
    } else {
      *error = "'" + entry + "' is not an origin (scheme://host[:port]) or *";
      return false;
    }
  }
  out->allowedOrigins = any ? std::vector<std::string>() : std::move(origins);
  return true;
}

bool IsCorsPreflight(const internal::HttpRequest& request) {
  return request.method == "OPTIONS" && request.hasHeader("Origin") &&
         request.hasHeader("Access-Control-Request-Method");
}

internal::HttpFields CorsHeaders(const CorsSettings& settings, const internal::HttpRequest& request) {
  const std::string origin = request.header("Origin");
  if (origin.empty()) return {};
  internal::HttpFields fields;
  if (settings.allowedOrigins.empty()) {
    fields.push_back({"Access-Control-Allow-Origin", kAnyOrigin});
  } else {
    const auto& allowed = settings.allowedOrigins;
    if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) return {};
    fields.push_back({"Access-Control-Allow-Origin", origin});
    // Caches must not hand one origin's answer to another.
    fields.push_back({"Vary", "Origin"});
  }
  if (IsCorsPreflight(request)) {
    fields.push_back({"Access-Control-Allow-Methods", kAllowedMethods});
    fields.push_back({"Access-Control-Allow-Headers", kAllowedRequestHeaders});
    fields.push_back({"Access-Control-Max-Age", kPreflightMaxAgeSeconds});
  } else {
    fields.push_back({"Access-Control-Expose-Headers", kExposedHeaders});
  }
  return fields;
}

}  // namespace orvan::media
