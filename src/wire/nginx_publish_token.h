// The signature nginx media servers check on a publish URL: t is the expiry
// (Unix seconds), token = lower-case hex MD5 of stream name + t + signing key.
// The key is the server's; clients only carry t and token handed to them.
// Pure functions, free-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvan::wire {

std::string NginxPublishToken(std::string_view streamName, std::string_view t, std::string_view key);

// Whether `token` signs `streamName` with `t` under `key` and `t` (decimal
// seconds) is not before `nowSeconds`. Compared in constant time.
bool NginxPublishTokenValid(std::string_view streamName, std::string_view t, std::string_view token,
                            std::string_view key, int64_t nowSeconds);

}  // namespace orvan::wire
