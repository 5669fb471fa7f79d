// The application's XOR key text between its setters and libwebrtc's
// frame-encryption hooks: the key check, and installing a scrambler on an
// RTP sender or receiver.
#pragma once

#include <string>

#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/scoped_refptr.h"

namespace orvan::internal {

// True when `key` may be used: empty (no scrambling), or an even number of at
// most 64 hexadecimal digits. On false, `reason` (when given) gets why.
bool ValidateXorKey(const std::string& key, std::string* reason = nullptr);

// Installs a fresh XOR encryptor built from `key` on `sender`; false when the
// sender is null, the key empty or refused. `tag` names the stream in logs.
// Call on the thread that sets up the peer connection's tracks.
bool AttachXorEncryptor(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender,
                        const std::string& key, const std::string& tag);

// The same for a decryptor on `receiver`. Attach it after negotiation, or
// with require_frame_encryption set: libwebrtc drops a decryptor set earlier
// when it recreates the receive stream.
bool AttachXorDecryptor(const rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver,
                        const std::string& key, const std::string& tag);

}  // namespace orvan::internal
