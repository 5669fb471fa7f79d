// What a GROUP member is handed for the room's media server: the URL it
// publishes its own stream to, with a token of the media server's key that
// allows that one stream only. Pure functions, free-threaded.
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

}  // namespace orvan::internal
