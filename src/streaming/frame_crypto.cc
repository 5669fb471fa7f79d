#include "streaming/frame_crypto.h"

#include <algorithm>

#include "internal/webrtc_compat.h"
#include "streaming/xor_frame_crypto.h"

namespace orvan::internal {
namespace {

constexpr size_t kMaxKeyHexDigits = 64;
constexpr size_t kMaxKeyBytes = kMaxKeyHexDigits / 2;

constexpr char kLogTag[] = "FrameCrypto";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool ValidateXorKey(const std::string& key, std::string* reason) {
  if (key.empty()) return true;
  std::string why;
  if (key.size() % 2 != 0) {
    why = "xorKey must be an even-length hex string, got length " + std::to_string(key.size());
  } else if (key.size() > kMaxKeyHexDigits) {
    why = "xorKey is too long: " + std::to_string(key.size() / 2) + " bytes, max " +
          std::to_string(kMaxKeyBytes);
  } else {
    for (char c : key) {
      if (!IsHexDigit(c)) {
        why = "xorKey contains a non-hex character (only 0-9 a-f A-F allowed)";
        break;
      }
    }
  }
  if (why.empty()) return true;
  if (reason != nullptr) *reason = why;
  return false;
}

bool AttachXorEncryptor(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender,
                        const std::string& key, const std::string& tag) {
  if (!sender || key.empty()) return false;
  auto encryptor = webrtc::CreateXorFrameEncryptor(key.c_str());
  if (!encryptor) {
    RTC_LOG(LS_ERROR) << kLogTag << ": [" << tag
                      << "] xor encryptor factory rejected a key that passed validation";
    return false;
  }
  sender->SetFrameEncryptor(encryptor);
  RTC_LOG(LS_WARNING) << kLogTag << ": [" << tag << "] frame encryptor attached (key "
                      << std::min(key.size() / 2, kMaxKeyBytes) << " bytes)";
  return true;
}

bool AttachXorDecryptor(const rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver,
                        const std::string& key, const std::string& tag) {
  if (!receiver || key.empty()) return false;
  auto decryptor = webrtc::CreateXorFrameDecryptor(key.c_str());
  if (!decryptor) {
    RTC_LOG(LS_ERROR) << kLogTag << ": [" << tag
                      << "] xor decryptor factory rejected a key that passed validation";
    return false;
  }
  receiver->SetFrameDecryptor(decryptor);
  RTC_LOG(LS_WARNING) << kLogTag << ": [" << tag << "] frame decryptor attached (key "
                      << std::min(key.size() / 2, kMaxKeyBytes) << " bytes)";
  return true;
}

}  // namespace orvan::internal
