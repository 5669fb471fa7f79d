#include "media_access.h"

#include <cctype>

#include "wire/join_token.h"

namespace orvan::media {
namespace {

constexpr char kBearerScheme[] = "bearer";
constexpr char kRealm[] = "orvan-media";

MediaAccess Refuse(int status, std::string problem, bool badToken = false) {
  MediaAccess access;
  access.status = status;
  access.problem = std::move(problem);
  access.badToken = badToken;
  return access;
}

bool StartsWithSchemeIgnoringCase(const std::string& value, const std::string& scheme) {
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string RequestToken(const internal::HttpRequest& request) {
  const std::string authorization = request.header("Authorization");
  if (StartsWithSchemeIgnoringCase(authorization, kBearerScheme)) {
    const size_t start = authorization.find_first_not_of(' ', sizeof(kBearerScheme) - 1);
    if (start != std::string::npos) return authorization.substr(start);
  }
  return request.queryParam("token").value_or("");
}

namespace {

MediaAccess CheckToken(const MediaAccessSettings& settings, const std::string& text, MediaAction action,
                       const std::string& stream, int64_t nowSeconds) {
  const bool publishing = action == MediaAction::kPublish;
  const bool needed = publishing ? !settings.openPublish : settings.playNeedsToken;
  wire::JoinToken token;
  const wire::JoinTokenCheck check = text.empty() || settings.key.empty()
                                         ? wire::JoinTokenCheck::kMissing
                                         : wire::VerifyJoinToken(text, settings.key, nowSeconds, &token);
  // A session binds its streams later, slot by slot: only a token for every
  // stream covers it.
  const bool streamCovered = token.channel == kAnyStream || (action != MediaAction::kSession && token.channel == stream);
  const bool grants = check == wire::JoinTokenCheck::kOk && streamCovered && (!publishing || token.interactive);
  if (!needed) {
    // Where no token is needed, one that grants nothing here (a foreign
    // client's own) is ignored rather than refused.
    MediaAccess open;
    if (grants) open.subject = token.user;
    return open;
  }
  switch (check) {
    case wire::JoinTokenCheck::kOk:
      break;
    case wire::JoinTokenCheck::kMissing:
      if (settings.key.empty()) return Refuse(401, "this server has no key to check tokens with");
      return Refuse(401, publishing ? "publishing needs a bearer token" : "playing needs a bearer token");
    case wire::JoinTokenCheck::kExpired:
      return Refuse(401, "the token has expired", true);
    case wire::JoinTokenCheck::kBadSignature:
    case wire::JoinTokenCheck::kMalformed:
      return Refuse(401, "the token is not one of this server's", true);
  }
  if (!streamCovered) return Refuse(403, "the token is not for this stream");
  if (!grants) return Refuse(403, "the token may play but not publish");
  MediaAccess access;
  access.subject = token.user;
  return access;
}

}  // namespace

MediaAccess CheckMediaAccess(const MediaAccessSettings& settings, const internal::HttpRequest& request,
                             MediaAction action, const std::string& stream, int64_t nowSeconds) {
  return CheckToken(settings, RequestToken(request), action, stream, nowSeconds);
}

MediaAccess CheckSlotBindAccess(const MediaAccessSettings& settings, const internal::HttpRequest& request,
                                const std::string& stream, int64_t nowSeconds) {
  const std::string bearer = RequestToken(request);
  MediaAccess access = CheckToken(settings, bearer, MediaAction::kPlay, stream, nowSeconds);
  if (access.allowed()) return access;
  const std::string query = request.queryParam("token").value_or("");
  if (query.empty() || query == bearer) return access;
  MediaAccess byQuery = CheckToken(settings, query, MediaAction::kPlay, stream, nowSeconds);
  // Of two refusals the one about the bearer is told (it is what was read first).
  return byQuery.allowed() ? byQuery : access;
}

std::string BearerChallenge(const MediaAccess& refusal) {
  const std::string challenge = std::string("Bearer realm=\"") + kRealm + "\"";
  if (refusal.status == 403) return challenge + ", error=\"insufficient_scope\"";
  return refusal.badToken ? challenge + ", error=\"invalid_token\"" : challenge;
}

}  // namespace orvan::media
