#include "rtc/srtp_crypto.h"

#include <dlfcn.h>

#include <mutex>

#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

// NSS's init flags (nss.h): a context without databases, as libsrtp opens
// its own, so that NSS takes both as the same configuration.
constexpr unsigned kNssInitReadOnly = 0x1;
constexpr unsigned kNssInitNoCertDb = 0x2;
constexpr unsigned kNssInitNoModDb = 0x4;
constexpr unsigned kNssInitForceOpen = 0x8;
constexpr unsigned kNssInitNoRootInit = 0x10;
constexpr unsigned kNssInitOptimizeSpace = 0x20;
constexpr unsigned kNoDatabaseFlags = kNssInitReadOnly | kNssInitNoCertDb | kNssInitNoModDb | kNssInitForceOpen |
                                      kNssInitNoRootInit | kNssInitOptimizeSpace;

using NssInitContext = void* (*)(const char*, const char*, const char*, const char*, void*, unsigned);

}  // namespace

void KeepSrtpCryptoLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Looked up, not linked: present only when libsrtp brought NSS in.
    const auto init = reinterpret_cast<NssInitContext>(dlsym(RTLD_DEFAULT, "NSS_InitContext"));
    if (init == nullptr) return;
    if (init("", "", "", "", nullptr, kNoDatabaseFlags) == nullptr) {
      RTC_LOG(LS_WARNING) << "NSS context for SRTP not opened: each SRTP stream starts NSS anew";
    }
  });
}

}  // namespace orvan::internal
