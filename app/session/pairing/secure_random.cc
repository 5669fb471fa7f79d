#include "session/pairing/secure_random.h"

#include <openssl/rand.h>

#include <vector>

#include "wire/hmac_hex.h"

namespace kestov {

std::string RandomHex(size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  if (byteCount == 0 || RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return orvan::wire::HexEncode(bytes.data(), bytes.size());
}

std::optional<uint32_t> RandomBelow(uint32_t bound) {
  if (bound == 0) return std::nullopt;
  // Rejection sampling: draws in the last partial range would favour small values.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return std::nullopt;
    if (value < limit) return value % bound;
  }
}

}  // namespace kestov
