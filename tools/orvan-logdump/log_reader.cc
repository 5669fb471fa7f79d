#include "log_reader.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace orvan::tools {
namespace {

constexpr char kMagic[] = "OLOG";
constexpr size_t kMagicBytes = 4;
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderFixedBytes = 7;  // magic, version, 16-bit wrapped-key length
constexpr size_t kFileKeyBytes = 32;
constexpr size_t kLengthFieldBytes = 4;
constexpr size_t kNonceBytes = 12;
constexpr size_t kNonceZeroPrefixBytes = 4;
constexpr size_t kTagBytes = 16;
constexpr size_t kFrameOverheadBytes = kNonceBytes + kTagBytes;
constexpr size_t kUpdateChunkBytes = size_t{1} << 30;  // OpenSSL takes int lengths

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

uint64_t ReadLe(const std::string& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint64_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  }
  return value;
}

const unsigned char* Bytes(const std::string& s, size_t offset = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

std::optional<std::string> UnwrapFileKey(EVP_PKEY* key, const std::string& bytes, size_t offset,
                                         size_t length) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0) {
    return std::nullopt;
  }
  size_t outLen = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, Bytes(bytes, offset), length) <= 0) {
    return std::nullopt;
  }
  std::string fileKey(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(fileKey.data()), &outLen,
                       Bytes(bytes, offset), length) <= 0 ||
      outLen != kFileKeyBytes) {
    return std::nullopt;
  }
  fileKey.resize(outLen);
  return fileKey;
}

// Appends the record on success; false when the frame fails authentication.
bool DecryptFrame(const std::string& fileKey, const std::string& bytes, size_t nonceOffset,
                  size_t cipherLength, std::string& out) {
  const size_t tagOffset = nonceOffset + kNonceBytes;
  const size_t cipherOffset = tagOffset + kTagBytes;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(fileKey), Bytes(bytes, nonceOffset)) !=
          1) {
    return false;
  }
  std::string plain(cipherLength, '\0');
  size_t done = 0;
  while (done < cipherLength) {
    const size_t chunk = std::min(kUpdateChunkBytes, cipherLength - done);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + done, &len,
                          Bytes(bytes, cipherOffset + done), static_cast<int>(chunk)) != 1) {
      return false;
    }
    done += static_cast<size_t>(len);
  }
  std::string tag = bytes.substr(tagOffset, kTagBytes);
  int finalLen = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + done,
                          &finalLen) != 1) {
    return false;
  }
  out += plain;
  return true;
}

LogReadResult Failure(LogReadResult result, std::string error) {
  ERR_clear_error();
  result.ok = false;
  result.error = std::move(error);
  return result;
}

LogReadResult Truncated(LogReadResult result, std::string error) {
  result.ok = true;
  result.truncated = true;
  result.error = std::move(error);
  return result;
}

}  // namespace

bool IsEncryptedLog(const std::string& bytes) { return bytes.compare(0, kMagicBytes, kMagic) == 0; }

LogReadResult ReadLogBytes(const std::string& bytes, const LogPrivateKey* key) {
  LogReadResult result;
  if (!IsEncryptedLog(bytes)) {
    result.ok = true;
    result.text = bytes;
    return result;
  }
  result.encrypted = true;

  if (!key) {
    return Failure(std::move(result), "the file is encrypted and no private key was given");
  }

  if (bytes.size() < kHeaderFixedBytes) {
    return Truncated(std::move(result), "the file ends inside its header");
  }
  const auto version = static_cast<uint8_t>(bytes[kMagicBytes]);
  if (version != kVersion) {
    return Failure(std::move(result),
                   "unsupported format version " + std::to_string(static_cast<int>(version)));
  }
  const size_t wrappedLength = ReadLe(bytes, kMagicBytes + 1, 2);
  if (wrappedLength == 0) return Failure(std::move(result), "the header holds no wrapped key");
  if (bytes.size() < kHeaderFixedBytes + wrappedLength) {
    return Truncated(std::move(result), "the file ends inside its header");
  }
  std::optional<std::string> fileKey =
      UnwrapFileKey(key->get(), bytes, kHeaderFixedBytes, wrappedLength);
  if (!fileKey) {
    result.wrongKey = true;
    return Failure(std::move(result), "the private key does not match this file");
  }

  size_t offset = kHeaderFixedBytes + wrappedLength;
  size_t frameIndex = 0;
  std::optional<uint64_t> lastCounter;
  while (offset < bytes.size()) {
    const std::string where =
        "frame " + std::to_string(frameIndex) + " at offset " + std::to_string(offset);
    if (bytes.size() - offset < kLengthFieldBytes) {
      return Truncated(std::move(result), where + " is incomplete");
    }
    const size_t frameLength = ReadLe(bytes, offset, kLengthFieldBytes);
    if (frameLength < kFrameOverheadBytes) {
      return Failure(std::move(result), where + " has an impossible length");
    }
    const size_t nonceOffset = offset + kLengthFieldBytes;
    if (bytes.size() - nonceOffset < frameLength) {
      return Truncated(std::move(result), where + " is incomplete");
    }
    // Counters only grow within a file (gaps are failed records); anything
    // else is frames moved or copied around.
    const uint64_t prefix = ReadLe(bytes, nonceOffset, kNonceZeroPrefixBytes);
    const uint64_t counter = ReadLe(bytes, nonceOffset + kNonceZeroPrefixBytes, 8);
    if (prefix != 0 || (lastCounter && counter <= *lastCounter)) {
      return Failure(std::move(result), where + " is out of sequence");
    }
    if (!DecryptFrame(*fileKey, bytes, nonceOffset, frameLength - kFrameOverheadBytes,
                      result.text)) {
      return Failure(std::move(result), where + " fails authentication (corrupt or altered)");
    }
    lastCounter = counter;
    offset = nonceOffset + frameLength;
    ++frameIndex;
  }
  result.ok = true;
  return result;
}

LogReadResult ReadLogBytes(const std::string& bytes, const std::string& privateKeyPem) {
  if (!IsEncryptedLog(bytes) || privateKeyPem.empty()) return ReadLogBytes(bytes, nullptr);
  const std::unique_ptr<LogPrivateKey> key = LogPrivateKey::Parse(privateKeyPem);
  if (!key) {
    LogReadResult result;
    result.encrypted = true;
    return Failure(std::move(result), "the private key cannot be parsed");
  }
  return ReadLogBytes(bytes, key.get());
}

}  // namespace orvan::tools
