// Who may publish and play: the media server's tokens are the join-token form
// of our other servers (src/wire/join_token.h), signed with the server's own
// key: vhost|stream|subject|expire|mode|hmac. The stream field names the one
// stream the token is for, or "*" for any; the subject is whoever the token
// was given to (a publisher is replaced only by a request of the same
// subject); mode "1" may publish and play, "0" may only play. The vhost field
// is the issuer's and is not read here. Pure rules, free-threaded.
#pragma once

#include <cstdint>
#include <string>

#include "http_message.h"

namespace orvan::media {

// The stream field of a token good for every stream.
inline constexpr char kAnyStream[] = "*";
// The shortest signing key taken (as orvan-signal's): a short one can be found by trying.
inline constexpr size_t kMinTokenKeyBytes = 16;

struct MediaAccessSettings {
  // Signs the tokens; empty: nobody's token can be checked.
  std::string key;
  // Without a key, anyone who reaches the server may publish (a trusted
  // network); otherwise publishing without a key is refused.
  bool openPublish = false;
  // Players and sessions need a token too (any mode).
  bool playNeedsToken = false;
};

enum class MediaAction { kPublish, kPlay, kSession };

struct MediaAccess {
  // 0 when allowed; else 401 (no usable token) or 403 (a token not good for it).
  int status = 0;
  std::string problem;
  // The token's subject; empty when no token was needed and none was given.
  std::string subject;
  // A token was given and is what was refused (RFC 6750's invalid_token).
  bool badToken = false;
  bool allowed() const { return status == 0; }
};

// The token a request carries: "Authorization: Bearer TOKEN" (RFC 9725), else
// a "token" query parameter for clients that are only given a URL (the SDK's
// push URL forms). Empty when none.
std::string RequestToken(const internal::HttpRequest& request);

// Whether `request` may do `action` on `stream` (empty for a session) at
// `nowSeconds` (Unix).
MediaAccess CheckMediaAccess(const MediaAccessSettings& settings, const internal::HttpRequest& request,
                             MediaAction action, const std::string& stream, int64_t nowSeconds);

// Whether a slot request of `request` may bind `stream` to a resource at
// `nowSeconds`: where playing needs a token, every stream added to a
// connection needs its own, whatever the resource was made with (a token for
// one stream must not open the others). The token may come as a bearer or as
// "token=" (a client that holds a token per stream sends each bind the one of
// its stream), and either may be the one that grants.
MediaAccess CheckSlotBindAccess(const MediaAccessSettings& settings, const internal::HttpRequest& request,
                                const std::string& stream, int64_t nowSeconds);

// The WWW-Authenticate value of a refusal (RFC 6750's form).
std::string BearerChallenge(const MediaAccess& refusal);

}  // namespace orvan::media
