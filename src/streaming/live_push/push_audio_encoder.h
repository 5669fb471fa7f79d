// The live push's view of the SDK's audio encoders (orvan/audio_encoder.h):
// initialise at a format, hand in PCM, collect the packets that came out.
// AAC-LC (1024 samples a packet) and Opus (20 ms at 48 kHz; input of any
// channel count and of rates that are multiples of 100 Hz is converted).
// Packets are stamped on the encoder's own sample clock; the first carries
// the codec configuration (AudioSpecificConfig or OpusHead).
#pragma once

#include <memory>
#include <vector>

#include "encoder/encoded_frame.h"
#include "orvan/audio_encoder.h"

namespace orvan::internal {

// Not free-threaded: one caller at a time.
class IPushAudioEncoder {
 public:
  virtual ~IPushAudioEncoder() = default;
  // False when the format is not supported or the codec cannot open.
  virtual bool initialize(int sampleRate, int channels, int bitrate) = 0;
  // Appends every packet completed by `pcm` to `out`. AAC takes only the
  // channel count of initialize; Opus converts any.
  virtual bool encode(const AudioFrame& pcm, std::vector<EncodedAudioFrame>* out) = 0;
  virtual AudioCodecType codec() const = 0;
  virtual int samplesPerFrame() const = 0;
};

std::unique_ptr<IPushAudioEncoder> CreateAacPushEncoder();
std::unique_ptr<IPushAudioEncoder> CreateOpusPushEncoder();

}  // namespace orvan::internal
