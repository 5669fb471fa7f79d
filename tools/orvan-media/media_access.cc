#include "media_access.h"


#include "wire/join_token.h"

namespace orvan::media {
namespace {

constexpr char kRealm[] = "orvan-media";

MediaAccess Refuse(int status, std::string problem, bool badToken = false) {
  MediaAccess access;
  access.status = status;
  access.problem = std::move(problem);
  access.badToken = badToken;
  return access;
}

}  // namespace

std::string RequestToken(const internal::HttpRequest& request) {
  std::string bearer = internal::BearerTokenOf(request.header("Authorization"));
  return bearer.empty() ? request.queryParam("token").value_or("") : bearer;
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
