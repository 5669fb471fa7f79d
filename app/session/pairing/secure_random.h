// Random values for pairing: nonces, salts, PINs and device ids, all from
// OpenSSL's cryptographic generator. Free-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestov {

// `byteCount` random bytes as lower-case hex; "" when the generator fails.
std::string RandomHex(size_t byteCount);

// A uniform random number below `bound` (> 0); nothing when the generator fails.
std::optional<uint32_t> RandomBelow(uint32_t bound);

}  // namespace kestov
