// The codec factories of a call: audio with Opus, and video limited to the
// formats that can be both sent and received.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace orvan::internal {

// Opus (10 ms packets unless the far end names a packet time), G722, PCMU and
// PCMA: the builtin factories of this libwebrtc lack Opus.
rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreateCallAudioEncoderFactory();
rtc::scoped_refptr<webrtc::AudioDecoderFactory> CreateCallAudioDecoderFactory();

// libwebrtc's builtin video codecs offering the codecs of `codecNames`, in
// that order, and only the formats for which this build has both an encoder
// and a decoder.
std::unique_ptr<webrtc::VideoEncoderFactory> CreateCallVideoEncoderFactory(
    const std::vector<std::string>& codecNames);
std::unique_ptr<webrtc::VideoDecoderFactory> CreateCallVideoDecoderFactory(
    const std::vector<std::string>& codecNames);

// `encoder` told at most the cores this process may run on (UsableCpuCount:
// its affinity and its container's CPU quota) when it is initialised, null
// for null. libwebrtc counts the machine's cores, and encoder threads sized
// for cores the process cannot reach spin against each other under the
// encoder queue's real-time priority. The call encoder factory wraps every
// encoder it makes.
std::unique_ptr<webrtc::VideoEncoder> LimitToUsableCores(std::unique_ptr<webrtc::VideoEncoder> encoder);

// A call's video factories made to agree: the encoder factory offers only the
// formats the decoder factory offers too, both lists read afresh on each call
// (either factory may follow configuration). This libwebrtc answers with the
// formats it can both send and receive but sends with the first format of the
// remote offer it can encode: a format it encodes and cannot decode would go
// out on a payload type its own answer leaves out, and the far end may drop it.
// Both factories returned share the decoder factory given.
struct CallVideoFactories {
  std::unique_ptr<webrtc::VideoEncoderFactory> encoders;
  std::unique_ptr<webrtc::VideoDecoderFactory> decoders;
};
CallVideoFactories SendOnlyReceivableFormats(std::unique_ptr<webrtc::VideoEncoderFactory> encoders,
                                             std::unique_ptr<webrtc::VideoDecoderFactory> decoders);

}  // namespace orvan::internal
