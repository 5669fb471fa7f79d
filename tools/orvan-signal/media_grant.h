// What GROUP members are handed for the room's media server: the URL a member
// publishes its own stream to and the URL the others play it from, each with
// a token of the media server's key for that one stream only. Pure
// functions, free-threaded.
#pragma once

#include <string>

#include "wire/join_token.h"

namespace orvan::internal {

// `mediaUrl`/whip/live/`stream`. With a `mediaKey`, a "token" query
// parameter rides along: the join-token form, signed with that key, for
// `stream` alone, its subject the member's user, expiring with the member's
// join token (`member`), and publishing only when that token is interactive.
std::string MediaPublishUrl(const std::string& mediaUrl, const std::string& stream, const wire::JoinToken& member,
                            const std::string& mediaKey);

// `mediaUrl`/whep/live/`stream`, the member's stream as the others play it.
// With a `mediaKey`, a token that may only play `stream` rides along (for a
// media server where playing needs one): one text for every viewer, so its
// subject is the stream's member, and it expires with that member's join
// token, when the member and its stream leave the room.
std::string MediaPlayUrl(const std::string& mediaUrl, const std::string& stream, const wire::JoinToken& member,
                         const std::string& mediaKey);

}  // namespace orvan::internal
