// The media server's video "codecs": an encoder that sends each viewer the
// publisher's encoded frames as they came (ForwardedFrameBuffer), and a
// decoder that accepts received frames and does nothing with them, so the
// receive side stays content (no key-frame requests for frames it never
// decodes) while the server spends no time decoding.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace orvan::media {

// Both offer the formats of `codecName` only ("H264": the one forwarded so far), so that publishers and viewers
// of one server always agree on the codec.
std::unique_ptr<webrtc::VideoEncoderFactory> CreatePassThroughEncoderFactory(const std::string& codecName);
std::unique_ptr<webrtc::VideoDecoderFactory> CreateDiscardingDecoderFactory(const std::string& codecName);

// The formats above, shared by both factories.
std::vector<webrtc::SdpVideoFormat> ForwardedFormats(const std::string& codecName);

}  // namespace orvan::media
