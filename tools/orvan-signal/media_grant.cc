#include "media_grant.h"

#include "wire/percent_encoding.h"

namespace orvan::internal {
namespace {

constexpr char kPublishPath[] = "/whip/live/";
constexpr char kPlayPath[] = "/whep/live/";
constexpr char kTokenParameter[] = "?token=";

std::string WithToken(std::string url, const std::string& stream, const wire::JoinToken& member, bool mayPublish,
                      const std::string& mediaKey) {
  if (mediaKey.empty()) return url;
  wire::JoinToken grant;
  grant.vhost = member.vhost;
  grant.channel = stream;
  grant.user = member.user;
  // No longer than the member may stay in the room: a token that outlived
  // the join token would outlive the member's right to be heard.
  grant.expire = member.expire;
  grant.interactive = mayPublish;
  // Base64 carries '+', '/' and '=': percent-encoded, the query keeps them.
  return url + kTokenParameter + wire::PercentEncode(wire::MintJoinToken(grant, mediaKey));
}

}  // namespace

std::string MediaPublishUrl(const std::string& mediaUrl, const std::string& stream, const wire::JoinToken& member,
                            const std::string& mediaKey) {
  return WithToken(mediaUrl + kPublishPath + stream, stream, member, member.interactive, mediaKey);
}

std::string MediaPlayUrl(const std::string& mediaUrl, const std::string& stream, const wire::JoinToken& member,
                         const std::string& mediaKey) {
  return WithToken(mediaUrl + kPlayPath + stream, stream, member, false, mediaKey);
}

}  // namespace orvan::internal
