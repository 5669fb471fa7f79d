#include "media_grant.h"

#include "wire/percent_encoding.h"

namespace orvan::internal {
namespace {

constexpr char kPublishPath[] = "/whip/live/";
constexpr char kTokenParameter[] = "?token=";

}  // namespace

std::string MediaPublishUrl(const std::string& mediaUrl, const std::string& stream, const wire::JoinToken& member,
                            const std::string& mediaKey) {
  std::string url = mediaUrl + kPublishPath + stream;
  if (mediaKey.empty()) return url;
  wire::JoinToken grant;
  grant.vhost = member.vhost;
  grant.channel = stream;
  grant.user = member.user;
  // No longer than the member may stay in the room: a publish token that
  // outlived the join token would outlive the member's right to be heard.
  grant.expire = member.expire;
  grant.interactive = member.interactive;
  // Base64 carries '+', '/' and '=': percent-encoded, the query keeps them.
  return url + kTokenParameter + wire::PercentEncode(wire::MintJoinToken(grant, mediaKey));
}

}  // namespace orvan::internal
