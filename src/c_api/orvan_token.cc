#include "c_api/orvan_token.h"

#include <optional>
#include <utility>

#include "wire/base64.h"
#include "wire/join_token.h"

namespace orvan::internal {

OrvanSignalingTokenInfo OrvanParseSignalingToken(std::string_view token) {
  std::optional<wire::JoinTokenClaims> claims = wire::ReadJoinToken(token);
  if (!claims) return {};
  OrvanSignalingTokenInfo info;
  info.vhost = std::move(claims->vhost);
  info.channelName = std::move(claims->channel);
  info.userId = std::move(claims->user);
  info.expire = claims->expire;
  info.valid = true;
  return info;
}

std::string OrvanBase64DecodeForgiving(std::string_view text) { return wire::Base64DecodeForgiving(text); }

std::vector<std::string> OrvanSplitPipes(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::string_view piece : wire::SplitJoinTokenFields(text)) pieces.emplace_back(piece);
  return pieces;
}

std::string OrvanExtractVhost(std::string_view token) {
  if (token.empty()) return {};
  const std::string decoded = wire::Base64DecodeForgiving(token);
  if (decoded.empty()) return {};
  return std::string(wire::SplitJoinTokenFields(decoded).front());
}

std::string OrvanHostFromUrl(std::string_view url) {
  if (url.empty()) return {};
  size_t start = 0;
  if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    start = scheme_end + 3;
  }
  const size_t at = url.find('@', start);
  if (at != std::string_view::npos) {
    const size_t slash = url.find('/', start);
    if (slash == std::string_view::npos || at < slash) start = at + 1;
  }
  // A bracketed IPv6 literal holds ':' of its own: it ends at its ']'.
  if (start < url.size() && url[start] == '[') {
    if (const size_t close = url.find(']', start); close != std::string_view::npos) {
      return std::string(url.substr(start, close + 1 - start));
    }
  }
  size_t end = url.find_first_of(":/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return std::string(url.substr(start, end - start));
}

}  // namespace orvan::internal
