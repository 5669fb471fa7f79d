// A libwebrtc audio encoder factory for programs that build their own
// peer connections: everything libwebrtc's built-in factory offers (Opus,
// G.722, G.711) plus AAC in RTP ("mpeg4-generic", RFC 3640 AAC-hbr), encoded
// by the SDK's AAC encoder. The SDK's own calls do not use it.
//
// The declaration needs only the two libwebrtc names, declared ahead here;
// a program that calls it includes libwebrtc's "api/scoped_refptr.h" and
// "api/audio_codecs/audio_encoder_factory.h" of the libwebrtc the SDK was
// built with (liborvanet.so carries that libwebrtc, so the program links no
// other). Any thread.
#ifndef ORVAN_WEBRTC_AUDIO_ENCODER_FACTORY_H_
#define ORVAN_WEBRTC_AUDIO_ENCODER_FACTORY_H_

namespace rtc {
template <class T>
class scoped_refptr;
}  // namespace rtc

namespace webrtc {
class AudioEncoderFactory;
}  // namespace webrtc

namespace orvan {

// A new factory; the pointer returned holds its one reference.
rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreateWebRTCAudioEncoderFactory();

}  // namespace orvan

#endif  // ORVAN_WEBRTC_AUDIO_ENCODER_FACTORY_H_
