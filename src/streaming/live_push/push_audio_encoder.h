// Audio encoders of the live push: AAC-LC (FFmpeg's native "aac" encoder,
// 1024 samples a frame) and Opus (libopus, 20 ms frames at 48 kHz). They
// take interleaved 16-bit PCM in chunks of any size and hand out encoded
// frames stamped on the input's clock; the first frame carries the codec
// configuration (AudioSpecificConfig or OpusHead).
#pragma once

#include <memory>
#include <vector>

#include "encoder/encoded_frame.h"
#include "orvan/audio_frame.h"

namespace orvan::internal {

// Not free-threaded: one caller at a time.
class IPushAudioEncoder {
 public:
  virtual ~IPushAudioEncoder() = default;
  // False when the format is not supported or the codec cannot open.
  virtual bool initialize(int sampleRate, int channels, int bitrate) = 0;
  // Appends every frame completed by `pcm` (whose rate and channel count
  // must be those of initialize) to `out`.
  virtual bool encode(const AudioFrame& pcm, std::vector<EncodedAudioFrame>* out) = 0;
  virtual AudioCodecType codec() const = 0;
  virtual int samplesPerFrame() const = 0;
};

std::unique_ptr<IPushAudioEncoder> CreateAacPushEncoder();
std::unique_ptr<IPushAudioEncoder> CreateOpusPushEncoder();

}  // namespace orvan::internal
