// Audio codec factories of a call with AAC (MPEG4-GENERIC, AAC-hbr) added to
// the ones they wrap. Where AAC stands in the list decides whether a call
// prefers it: the first codec both ends share is the one they send.
#pragma once

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"

namespace orvan::internal {

enum class AacPlacement {
  kAfterOpus,  // offered, Opus still preferred (AAC first where there is no Opus)
  kFirst,      // preferred over every codec of the wrapped factory
};

// Every other format is handed to `inner`, unchanged.
rtc::scoped_refptr<webrtc::AudioEncoderFactory> WithAacEncoder(
    rtc::scoped_refptr<webrtc::AudioEncoderFactory> inner, AacPlacement placement);
rtc::scoped_refptr<webrtc::AudioDecoderFactory> WithAacDecoder(
    rtc::scoped_refptr<webrtc::AudioDecoderFactory> inner, AacPlacement placement);

}  // namespace orvan::internal
