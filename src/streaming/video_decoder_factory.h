// Which video decoder the SDK uses: the platform decoder inside a fallback
// wrapper for the playback paths, and the libwebrtc decoder factory whose
// H.264/H.265 decoders put the platform decoder in front of libwebrtc's
// software decoder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "platform/hw_video_decoder_interface.h"

namespace orvan::internal {

// A FallbackDecoderWrapper around the platform decoder for kVideoCodecIdH264
// or kVideoCodecIdHevc; null for other codecs, and null with `reason` set
// (when given) while the remote configuration forces software decoding.
// `device` is not used. Free-threaded.
std::unique_ptr<IVideoDecoder> createVideoDecoder(int codec, void* device, std::string* reason);

// `codecNames`: the names offered with the platform decoder ("H264", "H265";
// other names are ignored). Other codecs come from libwebrtc's built-in factory.
std::unique_ptr<webrtc::VideoDecoderFactory> CreatePlatformVideoDecoderFactory(
    const std::vector<std::string>& codecNames);

// The SDK's H.264 encoder factory, for the playback paths' peers.
std::unique_ptr<webrtc::VideoEncoderFactory> CreatePlatformVideoEncoderFactory();

}  // namespace orvan::internal
