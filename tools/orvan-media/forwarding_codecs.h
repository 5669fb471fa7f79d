// The media server's video "codecs": an encoder that sends each viewer the
// publisher's encoded frames as they came (ForwardedFrameBuffer and
// KeyFrameBuffer), and a decoder that accepts received frames and does
// nothing with them, so the receive side stays content (no key-frame requests
// for frames it never decodes) while the server spends no time decoding.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/video/video_codec_type.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace orvan::media {

// The video codecs forwarded, by their SDP names: a stream goes to its
// viewers in the codec its publisher sent.
const std::vector<std::string>& ForwardedCodecNames();
bool IsForwardedCodec(const std::string& codecName);

// Both offer the formats of every forwarded codec, `preferred` first. A
// viewer's encoder sends only frames of the codec it was made for.
std::unique_ptr<webrtc::VideoEncoderFactory> CreatePassThroughEncoderFactory(const std::string& preferred);
std::unique_ptr<webrtc::VideoDecoderFactory> CreateDiscardingDecoderFactory(const std::string& preferred);

// The formats above, shared by both factories.
std::vector<webrtc::SdpVideoFormat> ForwardedFormats(const std::string& preferred);

}  // namespace orvan::media
