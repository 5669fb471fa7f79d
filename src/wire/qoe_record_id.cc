#include "wire/qoe_record_id.h"

#include <glib.h>
#include <openssl/sha.h>

#include <cctype>

namespace orvan::wire {
namespace {

constexpr char kRecordIdPrefix[] = "qoe-record-v2";

void appendUint32(std::string& out, uint32_t n) {
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
}

void appendField(std::string& out, const std::string& bytes) {
  out.push_back('\x01');
  appendUint32(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
}

}  // namespace

std::optional<std::string> QoeRecordId(const std::string& channel, const std::string& appPackage,
                                       const std::string& sessionId, const std::optional<std::string>& peerUserId,
                                       uint64_t seq, const std::string& recordType) {
  if (seq > 0xFFFFFFFFull) return std::nullopt;
  std::string bytes(kRecordIdPrefix);
  appendField(bytes, channel);
  appendField(bytes, appPackage);
  appendField(bytes, sessionId);
  if (peerUserId) {
    appendField(bytes, *peerUserId);
  } else {
    bytes.push_back('\x00');
  }
  appendUint32(bytes, static_cast<uint32_t>(seq));
  std::string lower = recordType;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  appendField(bytes, lower);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

std::optional<std::string> QoeTrimmedPeerId(const std::optional<std::string>& peerUserId) {
  if (!peerUserId) return std::nullopt;
  const std::string& raw = *peerUserId;
  size_t b = 0;
  size_t e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  if (b == e) return std::nullopt;
  return raw.substr(b, e - b);
}

std::optional<std::string> QoeIdentityPeerId(const std::optional<std::string>& peerUserId) {
  std::optional<std::string> cut = QoeTrimmedPeerId(peerUserId);
  if (!cut) return std::nullopt;
  bool ascii = true;
  for (const char c : *cut) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return cut;
  if (!g_utf8_validate(cut->data(), static_cast<gssize>(cut->size()), nullptr)) return cut;
  gchar* normal = g_utf8_normalize(cut->data(), static_cast<gssize>(cut->size()), G_NORMALIZE_NFC);
  if (normal == nullptr) return cut;
  std::string result(normal);
  g_free(normal);
  return result;
}

}  // namespace orvan::wire
