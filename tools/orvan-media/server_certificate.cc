#include "server_certificate.h"

#include "rtc_base/rtc_certificate_generator.h"
#include "rtc_base/ssl_identity.h"
#include "rtc_base/time_utils.h"

namespace orvan::media {
namespace {

// A certificate this close to its end is replaced for new peer connections;
// those running keep theirs.
constexpr uint64_t kRenewBeforeEndMs = 24ull * 60 * 60 * 1000;

}  // namespace

rtc::scoped_refptr<rtc::RTCCertificate> ServerCertificate::current() {
  return currentAt(static_cast<uint64_t>(rtc::TimeUTCMillis()));
}

rtc::scoped_refptr<rtc::RTCCertificate> ServerCertificate::currentAt(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!certificate_ || certificate_->HasExpired(nowMs + kRenewBeforeEndMs)) {
    // ECDSA P-256, libwebrtc's own default for peer connections; its default
    // lifetime (30 days).
    auto fresh = rtc::RTCCertificateGenerator::GenerateCertificate(rtc::KeyParams::ECDSA(rtc::EC_NIST_P256),
                                                                   absl::nullopt);
    if (fresh) certificate_ = fresh;
  }
  return certificate_;
}

}  // namespace orvan::media
