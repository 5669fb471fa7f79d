#include "wire/nginx_publish_token.h"

#include <openssl/evp.h>

#include <charconv>

#include "wire/hmac_hex.h"

namespace orvan::wire {

std::string NginxPublishToken(std::string_view streamName, std::string_view t, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(context, streamName.data(), streamName.size()) == 1 &&
            EVP_DigestUpdate(context, t.data(), t.size()) == 1 &&
            EVP_DigestUpdate(context, key.data(), key.size()) == 1 &&
            EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return {};
  return HexEncode(digest, length);
}

bool NginxPublishTokenValid(std::string_view streamName, std::string_view t, std::string_view token,
                            std::string_view key, int64_t nowSeconds) {
  if (key.empty() || t.empty() || token.size() != 32) return false;
  int64_t expiry = 0;
  auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), expiry);
  if (error != std::errc() || end != t.data() + t.size() || expiry < nowSeconds) return false;
  const std::string expected = NginxPublishToken(streamName, t, key);
  return SignaturesEqual(expected, token);
}

}  // namespace orvan::wire
