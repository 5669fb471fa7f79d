// AAC-LC encode and decode of raw access units (no ADTS or LATM framing):
// FFmpeg's native "aac" codecs on Linux. Both sides take and give
// interleaved 16-bit PCM; an access unit spans 1024 samples per channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvan::internal {

inline constexpr int kAacFrameSamples = 1024;

// One encoded access unit and the first input sample it carries, counted
// from the first sample handed in (negative for the encoder's priming).
struct AacAccessUnit {
  std::vector<uint8_t> bytes;
  int64_t firstSample = 0;
};

// Not free-threaded: one caller at a time.
class IAacEncoder {
 public:
  virtual ~IAacEncoder() = default;
  // 8000 to 96000 Hz, 1 or 2 channels; false when the codec cannot open.
  virtual bool open(int sampleRate, int channels, int bitrate) = 0;
  // Encodes exactly kAacFrameSamples frames of interleaved PCM and appends
  // the access units that came out (the encoder holds one frame back).
  virtual bool encodeFrame(const int16_t* pcm, std::vector<AacAccessUnit>* out) = 0;
  // The AudioSpecificConfig of the open encoder.
  virtual std::vector<uint8_t> audioSpecificConfig() const = 0;
  // The rate the following frames aim at; false when no encoder is open.
  virtual bool setBitrate(int bitrate) = 0;
};

class IAacDecoder {
 public:
  virtual ~IAacDecoder() = default;
  // Output is always `channels` (mixed up or down) at `sampleRate`. An empty
  // or unusable AudioSpecificConfig is replaced by AAC-LC at that rate and
  // channel count.
  virtual bool open(int sampleRate, int channels, const std::vector<uint8_t>& audioSpecificConfig) = 0;
  // Decodes one access unit into at most `capacity` interleaved samples;
  // the samples written (all channels), or -1 when the unit does not decode.
  virtual int decode(const uint8_t* unit, size_t size, int16_t* out, size_t capacity) = 0;
  // Drops the decoder's state between streams.
  virtual void reset() = 0;
};

std::unique_ptr<IAacEncoder> CreateAacEncoder();
std::unique_ptr<IAacDecoder> CreateAacDecoder();

// The two-byte AudioSpecificConfig of AAC-LC at `sampleRate` (44100 when the
// rate has no index) with `channels`.
std::vector<uint8_t> AacLcAudioSpecificConfig(int sampleRate, int channels);

}  // namespace orvan::internal
