// One small GET (the update manifest and its signature) with the updater's
// limits.
#pragma once

#include <optional>
#include <string>

namespace kestov {

// Largest manifest or signature accepted; a larger answer fails the fetch.
inline constexpr size_t kMaxSmallFetchBytes = 1 << 20;

// The body of a 200 answer; otherwise std::nullopt and `error` says why
// ("地址不对 URL", "HTTP 404 URL" or the transport's text).
std::optional<std::string> FetchSmall(const std::string& url, const std::string& userAgent,
                                      const std::string& caFile, std::string* error);

}  // namespace kestov
