#include "internal/log_stream_cipher.h"

#include <climits>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "internal/config_problem.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr size_t kMagicBytes = 4;
constexpr size_t kNonceZeroPrefixBytes = 4;
constexpr size_t kFrameOverheadBytes = kLogNonceBytes + kLogTagBytes;  // counted in L
constexpr size_t kMaxWrappedKeyBytes = 65535;

constexpr char kLogSection[] = "log";
constexpr char kEncryptKey[] = "encrypt";
constexpr char kPublicKeyFileKey[] = "public_key_file";

// Deployments replace this through [log].public_key_file; the private half is
// not kept with the SDK.
constexpr char kBuiltInPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAsTHPeufFWnZeBmyfF6tI\n"
    "T+bAlHjc/pWYBgpPg6zko0A9RDKddQoa1g3ljiNHRK86R9ivPaXAYTHL9pQ2iNTV\n"
    "A2akQ7/TQ6VWLh/y8d8zr1JLik8x6LPnWdauXD3Ys7PeFJm7yL1bvn8yOdVS1SyH\n"
    "/TpaiS8T17wnbru+x5chtFR34hJrHtl22sPixlrACe8/Oki/5GF/BOfKIYuP0L7O\n"
    "MF7SzJJA+1tvhahmZEXu/QPtJkJXUSMw6058cDKn3Z9LAYtFABCaDyzwYmcvXo8D\n"
    "+yGygzw2B5dixym47FQTSYWTD6PUX8eRULGYmaxNw5sFQHPmiOGoWZcwvk17BIy1\n"
    "PQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void AppendLe(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Failures leave entries in OpenSSL's per-thread error queue, which TLS users
// on the same thread would otherwise pick up.
std::string Fail() {
  ERR_clear_error();
  return {};
}

std::string WrapKey(EVP_PKEY* key, const uint8_t* fileKey) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_size(key) <= 0) return Fail();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0) {
    return Fail();
  }
  std::string wrapped(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
  size_t len = wrapped.size();
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &len, fileKey,
                       kLogFileKeyBytes) <= 0) {
    return Fail();
  }
  wrapped.resize(len);
  return wrapped;
}

// A key is accepted only if it can actually start a file: a key that parses
// but cannot wrap (not RSA, too small) would otherwise turn the logs plain.
bool CanStartEncryptedFile(const std::string& pem) {
  LogStreamCipher probe(pem);
  return probe.usable() && !probe.beginFile().empty();
}

}  // namespace

LogStreamCipher::LogStreamCipher(const std::string& publicKeyPem) {
  if (publicKeyPem.empty() || publicKeyPem.size() > INT_MAX) return;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), BIO_free);
  if (bio) publicKey_ = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!publicKey_) ERR_clear_error();
}

LogStreamCipher::~LogStreamCipher() {
  OPENSSL_cleanse(fileKey_, sizeof(fileKey_));
  EVP_PKEY_free(publicKey_);
}

std::string LogStreamCipher::beginFile() {
  // A failed start must not leave the previous file's key in use.
  keyReady_ = false;
  frameCounter_ = 0;
  if (!publicKey_) return {};
  if (RAND_bytes(fileKey_, static_cast<int>(kLogFileKeyBytes)) != 1) return Fail();

  std::string wrapped = WrapKey(publicKey_, fileKey_);
  if (wrapped.empty() || wrapped.size() > kMaxWrappedKeyBytes) return {};

  std::string header(kEncryptedLogMagic, kMagicBytes);
  header.push_back(static_cast<char>(kEncryptedLogVersion));
  AppendLe(header, wrapped.size(), 2);
  header += wrapped;
  keyReady_ = true;
  return header;
}

std::string LogStreamCipher::encryptFrame(const std::string& record) {
  if (!publicKey_ || !keyReady_) return {};

  uint8_t nonce[kLogNonceBytes] = {};
  uint64_t counter = frameCounter_++;
  for (size_t i = 0; i < sizeof(counter); ++i) {
    nonce[kNonceZeroPrefixBytes + i] = static_cast<uint8_t>(counter >> (8 * i));
  }
  // L is 32 bits and OpenSSL takes int lengths.
  if (record.size() > INT_MAX - kFrameOverheadBytes) return {};

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string ciphertext(record.size(), '\0');
  int outLen = 0;
  int finalLen = 0;
  uint8_t tag[kLogTagBytes] = {};
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kLogNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, fileKey_, nonce) != 1) {
    return Fail();
  }
  if (!record.empty() &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &outLen,
                        reinterpret_cast<const unsigned char*>(record.data()),
                        static_cast<int>(record.size())) != 1) {
    return Fail();
  }
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()) + outLen,
                          &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kLogTagBytes, tag) != 1) {
    return Fail();
  }
  ciphertext.resize(static_cast<size_t>(outLen + finalLen));

  std::string frame;
  frame.reserve(4 + kFrameOverheadBytes + ciphertext.size());
  AppendLe(frame, kFrameOverheadBytes + ciphertext.size(), 4);
  frame.append(reinterpret_cast<const char*>(nonce), kLogNonceBytes);
  frame.append(reinterpret_cast<const char*>(tag), kLogTagBytes);
  frame += ciphertext;
  return frame;
}

const std::string& BuiltInLogPublicKeyPem() {
  static const std::string* const pem = new std::string(kBuiltInPublicKeyPem);
  return *pem;
}

std::string EffectiveLogEncryptionKeyPem() {
  auto& config = internal::InternalConfig::instance();
  if (config.getBool(kLogSection, kEncryptKey) == false) return {};

  std::optional<std::string> keyFile = config.getString(kLogSection, kPublicKeyFileKey);
  if (!keyFile || keyFile->empty()) return BuiltInLogPublicKeyPem();

  std::string pem;
  std::string reason;
  if (!internal::ReadSettingsFile(*keyFile, pem, reason)) {
    internal::ReportSettingsProblem("[log].public_key_file " + *keyFile + " cannot be read (" +
                                    reason + "); logs use the built-in key");
    return BuiltInLogPublicKeyPem();
  }
  if (!CanStartEncryptedFile(pem)) {
    internal::ReportSettingsProblem("[log].public_key_file " + *keyFile +
                                    " holds no usable RSA public key; logs use the built-in key");
    return BuiltInLogPublicKeyPem();
  }
  return pem;
}

}  // namespace orvan
