// The DTLS certificate every peer connection of the server presents: one
// key pair made at start, renewed only as it nears its end. Without it each
// peer connection generates its own on the network thread and waits for the
// result on the signaling thread, a hop behind every other session's steps
// before its answer can be made. Peers check the certificate only against the
// fingerprint in the answer, so one certificate serves every connection; each
// DTLS handshake still makes keys of its own.
#pragma once

#include <cstdint>
#include <mutex>

#include "api/scoped_refptr.h"
#include "rtc_base/rtc_certificate.h"

namespace orvan::media {

// Threads: free-threaded.
class ServerCertificate {
 public:
  // The certificate to hand a new peer connection; null when none can be
  // made (the peer connection then makes its own).
  rtc::scoped_refptr<rtc::RTCCertificate> current();
  // `nowMs`: milliseconds since 1970 (UTC), as RTCCertificate::Expires().
  rtc::scoped_refptr<rtc::RTCCertificate> currentAt(uint64_t nowMs);

 private:
  std::mutex mutex_;
  rtc::scoped_refptr<rtc::RTCCertificate> certificate_;
};

}  // namespace orvan::media
