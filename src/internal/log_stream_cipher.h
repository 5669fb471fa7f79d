// Encrypted log stream: "OLOG" header with an RSA-wrapped per-file AES-256 key,
// then one AES-256-GCM frame per record.
#pragma once

#include <cstdint>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace orvan {

inline constexpr char kEncryptedLogMagic[] = "OLOG";
inline constexpr uint8_t kEncryptedLogVersion = 1;
inline constexpr size_t kLogFileKeyBytes = 32;
inline constexpr size_t kLogNonceBytes = 12;
inline constexpr size_t kLogTagBytes = 16;

// One cipher per writer; not thread-safe.
class LogStreamCipher {
 public:
  // Empty or unusable PEM text leaves the cipher unusable.
  explicit LogStreamCipher(const std::string& publicKeyPem);
  ~LogStreamCipher();
  LogStreamCipher(const LogStreamCipher&) = delete;
  LogStreamCipher& operator=(const LogStreamCipher&) = delete;

  bool usable() const { return publicKey_ != nullptr; }
  // New file key, counter reset; returns the header bytes, empty on failure.
  std::string beginFile();
  // One complete frame for the record, empty on failure.
  std::string encryptFrame(const std::string& record);

 private:
  EVP_PKEY* publicKey_ = nullptr;
  uint8_t fileKey_[kLogFileKeyBytes] = {};
  uint64_t frameCounter_ = 0;
  bool keyReady_ = false;
};

// The built-in public key (PEM).
const std::string& BuiltInLogPublicKeyPem();
// Empty when [log].encrypt is false; otherwise the key from [log].public_key_file
// when set, else the built-in one.
std::string EffectiveLogEncryptionKeyPem();

}  // namespace orvan
