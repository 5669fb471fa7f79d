#include "log_private_key.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace orvan::tools {

std::unique_ptr<LogPrivateKey> LogPrivateKey::Parse(const std::string& pem) {
  if (pem.empty() || pem.size() > INT_MAX) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (!key) return nullptr;
  return std::unique_ptr<LogPrivateKey>(new LogPrivateKey(key));
}

LogPrivateKey::~LogPrivateKey() { EVP_PKEY_free(key_); }

}  // namespace orvan::tools
