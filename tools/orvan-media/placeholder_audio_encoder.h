// The viewers' audio "encoder". A viewer slot's sender must encode something
// to send a packet (libwebrtc sends only its own encoder's output), and the
// packet's payload is then replaced by the forwarded one (audio_relay.h).
// Encoding silence with Opus for every viewer slot was the server's largest
// cost in a room of four (its "AudioEncoder" thread, 40% of the process's CPU
// in a profile); this encoder makes a placeholder per 10 ms piece carrying
// the number of the frame the piece was fed for. Its timestamps move on by
// what the forwarded payloads last, which each piece's label tells
// (audio_relay.h): one payload, one piece, whatever the payload lasts (2.5
// to 120 ms).
#pragma once

#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"

namespace orvan::media {

// Offers and negotiates what `formats` does; makes placeholders for Opus and
// `formats`' own encoders for anything else.
rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreatePlaceholderAudioEncoderFactory(
    rtc::scoped_refptr<webrtc::AudioEncoderFactory> formats);

}  // namespace orvan::media
